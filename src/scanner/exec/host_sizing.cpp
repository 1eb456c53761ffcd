#include "scanner/exec/host_sizing.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

extern char** environ;

namespace orv::scanner::exec {
namespace {

constexpr int64_t kMaxAllowance = 64;

std::optional<std::string> readMeminfo() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view trimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && access(path.c_str(), X_OK) == 0;
}

uint64_t meminfoFigure(std::string_view key) {
  auto text = readMeminfo();
  if (!text) return 0;
  return meminfoBytes(*text, key).value_or(0);
}

}  // namespace

std::optional<uint64_t> meminfoBytes(std::string_view meminfo, std::string_view key) {
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    std::string_view unit = rest.substr(static_cast<size_t>(ptr - rest.data()));
    while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t' || unit.back() == '\r')) {
      unit.remove_suffix(1);
    }
    uint64_t scale = 1;
    if (unit == "kB") {
      scale = 1024;
    } else if (!unit.empty()) {
      return std::nullopt;
    }
    if (value > std::numeric_limits<uint64_t>::max() / scale) return std::nullopt;
    return value * scale;
  }
  return std::nullopt;
}

uint64_t GetTotalMemory() { return meminfoFigure("MemTotal"); }
uint64_t GetAvailableMemory() { return meminfoFigure("MemAvailable"); }

int64_t CountProcessors() {
  // Start with the usual set size and grow it for hosts with more processors than CPU_SETSIZE.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return std::max(count, 1);
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return 1;
}

SystemHost::SystemHost() : processors_(CountProcessors()) {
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
  return trimAsciiSpace(text) == "systemd";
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
