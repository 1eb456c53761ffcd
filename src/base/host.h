#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::base {

// Host memory from /proc/meminfo, in bytes; 0 when the file or the field cannot be read.
// Non-blocking (one small read); any thread.
uint64_t MemTotalBytes();
uint64_t MemAvailableBytes();

// Number of processors in this process's CPU affinity set (at least 1). Any thread.
int ProcessorsInAffinitySet();

// The kernel's host name. Fails only if the system call does.
Result<std::string> HostName();

// Per-process figures from /proc/<pid>/. Each is read on its own, so one that cannot be read (the
// process is gone, or the file is not accessible) does not affect the others. Any thread.
bool ProcessExists(pid_t pid);
// User plus system CPU time, in seconds.
Result<double> ProcessCPUSeconds(pid_t pid);
// Resident set size, in bytes.
Result<uint64_t> ProcessRSSBytes(pid_t pid);
struct ProcessIO {
  uint64_t ReadChars = 0;  // rchar: bytes returned by read calls, page cache or disk
  uint64_t ReadCalls = 0;  // syscr
};
Result<ProcessIO> ProcessReadIO(pid_t pid);

// The parsers behind the readers above, for tests.
// A "Key: N kB" line of /proc/meminfo in bytes; 0 when absent or malformed.
uint64_t ParseMeminfoBytes(std::string_view meminfo, std::string_view key);
// utime + stime of a /proc/<pid>/stat text, in clock ticks.
Result<uint64_t> ParseStatCPUTicks(std::string_view stat);
Result<ProcessIO> ParseProcIO(std::string_view io);

}  // namespace orv::base
