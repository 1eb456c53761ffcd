/*
 * Works out how many processors to use from two kernel limits: the affinity mask and the cgroup v2
 * CPU quota. UsableCpus takes the smaller, with the quota rounded up and the result kept at 1 or
 * more.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace orv::base {

namespace {

// The entire text has to be digits that fit 64 bits; "", "-1" and "1.5" all give nothing.
std::optional<std::uint64_t> parseCount(std::string_view s) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int affinityCpus() {
  // The mask may be wider than the default cpu_set_t on very large machines: grow until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    // EINVAL means the mask was too small, so a larger one is tried. Other errors fall back to
    // hardware_concurrency, which may be 0; UsableCpus raises that to 1.
    if (errno != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The smallest cpu.max limit of this process's cgroup and those above it (cgroup v2 only).
std::optional<double> cgroupLimit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.starts_with("0::")) path = line.substr(3);
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<double> limit;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string text;
    if (max && std::getline(max, text)) {
      if (auto l = CpuMaxLimit(text); l && (!limit || *l < *limit)) limit = l;
    }
    if (path == "/") break;
    // Goes up one level: "/a/b" becomes "/a", then "/". Keeping at least one character preserves
    // the slash that ends the loop.
    path.resize(std::max<std::size_t>(path.rfind('/'), 1));
  }
  return limit;
}

}  // namespace

// "150000 100000" gives 1.5. The split is at the first space, so a second one ends up in the
// period and the text is refused.
std::optional<double> CpuMaxLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = text.substr(0, space), period = text.substr(space + 1);
  auto p = parseCount(period);
  if (!p || *p == 0 || quota == "max") return std::nullopt;
  auto q = parseCount(quota);
  if (!q || *q == 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

int UsableCpus() {
  int cpus = std::max(affinityCpus(), 1);
  if (auto limit = cgroupLimit()) cpus = std::min(cpus, std::max(1, static_cast<int>(std::ceil(*limit))));
  return cpus;
}

}  // namespace orv::base
