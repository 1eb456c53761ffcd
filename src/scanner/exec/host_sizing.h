#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "scanner/exec/scan_settings.h"

namespace orv::scanner::exec {

// The host figures scan sizing reads. The driver makes one SystemHost at start-up and passes it down as
// const&; tests give fixed figures. Any thread may call it.
class Host {
 public:
  virtual ~Host() = default;
  // Bytes; 0 when the figure cannot be read. Read afresh on every call.
  virtual uint64_t TotalMemory() const = 0;
  virtual uint64_t AvailableMemory() const = 0;
  // Processors in the process's CPU affinity set, counted once at start-up.
  virtual int64_t Processors() const = 0;
};

// The real host: /proc/meminfo for memory, the affinity set counted when constructed.
class SystemHost : public Host {
 public:
  SystemHost();
  uint64_t TotalMemory() const override;
  uint64_t AvailableMemory() const override;
  int64_t Processors() const override { return processors_; }

 private:
  int64_t processors_;
};

// The kernel's MemTotal and MemAvailable in bytes, 0 when unreadable. Never block for long.
uint64_t GetTotalMemory();
uint64_t GetAvailableMemory();

// The processors in this process's CPU affinity set (at least 1).
int64_t CountProcessors();

// Number of processors a scan may use, between 1 and 64: `MaxCPUs` when it is 1 or more, else a share
// of the host. Every user computes it afresh from the same inputs and gets the same number.
int64_t GetCPUAllowance(const Config& config, const Host& host);
int64_t cpuAllowanceFor(int64_t requested, int64_t processors);

// A "Name:   123 kB" figure of /proc/meminfo text in bytes; nullopt when missing or malformed.
std::optional<uint64_t> meminfoBytes(std::string_view meminfo, std::string_view key);

}  // namespace orv::scanner::exec
