#pragma once

#include <optional>
#include <string_view>

namespace orv::base {

// Processors this process may really use: those of its affinity mask, fewer when its cgroup (or one
// above it) caps CPU time with cpu.max (a quota of 1.5 periods counts as 2). At least 1. Unlike
// std::thread::hardware_concurrency, which counts every processor of the machine. Reads /proc and
// /sys/fs/cgroup each call; any thread.
int UsableCpus();

// The processors a cgroup v2 cpu.max text ("QUOTA PERIOD", or "max PERIOD") allows, as quota / period;
// nothing when there is no limit or the text is not in that form.
std::optional<double> CpuMaxLimit(std::string_view text);

}  // namespace orv::base
