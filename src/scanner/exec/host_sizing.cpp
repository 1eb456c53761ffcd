#include "scanner/exec/host_sizing.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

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

SystemHost::SystemHost() : processors_(CountProcessors()) {}
uint64_t SystemHost::TotalMemory() const { return GetTotalMemory(); }
uint64_t SystemHost::AvailableMemory() const { return GetAvailableMemory(); }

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
