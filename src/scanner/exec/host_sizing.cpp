#include "scanner/exec/host_sizing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "base/host.h"
#include "base/strings.h"

extern char** environ;

namespace orv::scanner::exec {
namespace {

constexpr int64_t kMaxAllowance = 64;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && access(path.c_str(), X_OK) == 0;
}

}  // namespace

uint64_t GetTotalMemory() { return base::MemTotalBytes(); }
uint64_t GetAvailableMemory() { return base::MemAvailableBytes(); }

SystemHost::SystemHost() : processors_(base::ProcessorsInAffinitySet()) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environ_.emplace_back(*e);
}
uint64_t SystemHost::TotalMemory() const { return GetTotalMemory(); }
uint64_t SystemHost::AvailableMemory() const { return GetAvailableMemory(); }
std::optional<std::string> SystemHost::LookPath(std::string_view program) const {
  return lookPathIn(envValue(environ_, "PATH"), program);
}
bool SystemHost::SystemdRunning() const { return isSystemdRunning(); }

std::string_view envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

std::optional<std::string> lookPathIn(std::string_view pathList, std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  size_t pos = 0;
  while (pos <= pathList.size()) {
    size_t end = pathList.find(':', pos);
    if (end == std::string_view::npos) end = pathList.size();
    std::string_view dir = pathList.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path += program;
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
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
    allowance = std::max<int64_t>(processors / 4, 2);
  }
  allowance = std::min(allowance, processors);
  allowance = std::min(allowance, kMaxAllowance);
  return std::max<int64_t>(allowance, 1);
}

int64_t GetCPUAllowance(const Config& config, const Host& host) {
  return cpuAllowanceFor(config.MaxCPUs, host.Processors());
}

}  // namespace orv::scanner::exec
