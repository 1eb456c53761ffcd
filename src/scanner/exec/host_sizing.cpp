/*
 * Reads memory, processors, environment and systemd state from the running machine, and turns a
 * processor count into the number a scan may use. SystemHost takes the processor count and
 * environment in its constructor but asks for memory and systemd state on each call. LookPath
 * searches the PATH in that stored environment, so later changes to environ do not affect it.
 */
#include "scanner/exec/host_sizing.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>

#include "base/host.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace orv::scanner::exec {
namespace {

constexpr int64_t kMaxAllowance = 64;

}  // namespace

uint64_t GetTotalMemory() { return base::MemTotalBytes(); }
uint64_t GetAvailableMemory() { return base::MemAvailableBytes(); }

SystemHost::SystemHost() : processors_(base::ProcessorsInAffinitySet()) {
  // getenv answers with the first entry of a name; later duplicates are left out so that what the
  // scanner decides from and what the child inherits agree.
  std::unordered_set<std::string> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // An entry without '=' skips the duplicate check, so repeated bare entries all stay.
    if (eq != std::string::npos && !seen.insert(entry.substr(0, eq)).second) continue;
    environ_.push_back(std::move(entry));
  }
}
uint64_t SystemHost::TotalMemory() const { return GetTotalMemory(); }
uint64_t SystemHost::AvailableMemory() const { return GetAvailableMemory(); }
std::optional<std::string> SystemHost::LookPath(std::string_view program) const {
  auto found = base::LookPathIn(program, envValue(environ_, "PATH"));
  if (!found) return std::nullopt;
  return *found;
}
bool SystemHost::SystemdRunning() const { return isSystemdRunning(); }

std::string_view envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    // The size test must come first, as it keeps the index in range; the '=' test stops PATHX=1
    // from matching PATH.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
      // The view points into env's own string, so it must not outlive env or a change to it.
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

bool pid1IsSystemd(const std::string& commPath) {
  std::ifstream in(commPath);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return base::TrimSpace(text) == "systemd";
}

bool hasSystemdRuntimeDir(const std::string& dir) {
  struct stat st {};
  return stat(dir.c_str(), &st) == 0;
}

bool isSystemdRunning() { return pid1IsSystemd() && hasSystemdRuntimeDir(); }

int64_t cpuAllowanceFor(int64_t requested, int64_t processors) {
  int64_t allowance = 0;
  if (requested >= 1) {
    allowance = requested;
  } else if (processors < 4) {
    allowance = 1;
  } else {
    // 12 processors give 3; 4 to 7 give 1 by division and are raised to 2.
    allowance = std::max<int64_t>(processors / 4, 2);
  }
  allowance = std::min(allowance, processors);
  allowance = std::min(allowance, kMaxAllowance);
  // The lower bound comes last because a processor count of 0 has just pulled the allowance down
  // to 0.
  return std::max<int64_t>(allowance, 1);
}

int64_t GetCPUAllowance(const Config& config, const Host& host) {
  return cpuAllowanceFor(config.MaxCPUs, host.Processors());
}

}  // namespace orv::scanner::exec
