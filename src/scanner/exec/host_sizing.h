#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/exec/scan_settings.h"

namespace orv::scanner::exec {

// What a scan attempt reads of the machine and of the scanner's own process. The driver makes one
// SystemHost at start-up and passes it down as const&; tests give fixed figures. Any thread may call it.
class Host {
 public:
  virtual ~Host() = default;
  // Bytes; 0 when the figure cannot be read. Read afresh on every call.
  virtual uint64_t TotalMemory() const = 0;
  virtual uint64_t AvailableMemory() const = 0;
  // Processors in the process's CPU affinity set, counted once at start-up.
  virtual int64_t Processors() const = 0;
  // The scanner's own environment, NAME=value entries in their order, taken once at start-up; for a
  // name given more than once only the first entry, the one the scanner itself reads, is kept.
  virtual const std::vector<std::string>& Environ() const = 0;
  // The full path of an executable found on the environment's PATH; nullopt when there is none (or it
  // is found only through a relative PATH entry).
  virtual std::optional<std::string> LookPath(std::string_view program) const = 0;
  // True when systemd manages the host (process 1 is systemd and /run/systemd/system exists).
  virtual bool SystemdRunning() const = 0;
};

// The real host: /proc/meminfo for memory, the affinity set and environment as found when constructed.
class SystemHost : public Host {
 public:
  SystemHost();
  uint64_t TotalMemory() const override;
  uint64_t AvailableMemory() const override;
  int64_t Processors() const override { return processors_; }
  const std::vector<std::string>& Environ() const override { return environ_; }
  std::optional<std::string> LookPath(std::string_view program) const override;
  bool SystemdRunning() const override;

 private:
  int64_t processors_;
  std::vector<std::string> environ_;
};

// The kernel's MemTotal and MemAvailable in bytes, 0 when unreadable. Never block for long.
uint64_t GetTotalMemory();
uint64_t GetAvailableMemory();

// Number of processors a scan may use, between 1 and 64: `MaxCPUs` when it is 1 or more, else a share
// of the host. Every user computes it afresh from the same inputs and gets the same number.
int64_t GetCPUAllowance(const Config& config, const Host& host);
int64_t cpuAllowanceFor(int64_t requested, int64_t processors);

// The value of NAME in NAME=value entries (the first entry with that exact name); "" when unset.
std::string_view envValue(const std::vector<std::string>& env, std::string_view name);

// Whether process 1 is systemd (its comm file, white space trimmed, reads "systemd"; false when
// unreadable), and whether systemd's runtime directory exists.
bool pid1IsSystemd(const std::string& commPath = "/proc/1/comm");
bool hasSystemdRuntimeDir(const std::string& dir = "/run/systemd/system");
bool isSystemdRunning();

}  // namespace orv::scanner::exec
