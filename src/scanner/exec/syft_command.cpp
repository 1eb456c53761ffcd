#include "scanner/exec/syft_command.h"

#include <algorithm>

#include "install/install.h"

namespace orv::scanner::exec {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kParallelTotalMemory = 4 * kGiB;
constexpr uint64_t kParallelAvailableMemory = 2 * kGiB;
constexpr uint64_t kMemoryPerTask = 2 * kGiB;
constexpr uint64_t kLowTotalMemory = kGiB;
constexpr uint64_t kLowAvailableMemory = kGiB / 2;

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

int64_t GetCatalogerTasks(const Config& config, const Host& host) {
  // Each memory figure is read by its own query, as the kernel has it at this moment.
  uint64_t total = host.TotalMemory();
  uint64_t available = host.AvailableMemory();
  if (total < kParallelTotalMemory || available < kParallelAvailableMemory) return 1;
  int64_t units = static_cast<int64_t>(std::min<uint64_t>(available / kMemoryPerTask, INT64_MAX));
  int64_t tasks = std::min(GetCPUAllowance(config, host), units);
  if (tasks >= 2) return tasks;
  // With memory to spare and no explicit processor setting, Syft gets two tasks even on a host whose
  // default share is one processor; an explicit MaxCPUs is taken at its word.
  if (config.MaxCPUs <= 0) return 2;
  return std::max<int64_t>(tasks, 1);
}

std::string GetParallelism(const Config& config, const Host& host) {
  return std::to_string(GetCatalogerTasks(config, host));
}

std::vector<std::string> GetCatalogers(const std::vector<std::string>& names, const Host& host) {
  uint64_t total = host.TotalMemory();
  uint64_t available = host.AvailableMemory();
  if (total < kLowTotalMemory || available < kLowAvailableMemory) {
    return {"--override-default-catalogers", joinComma(names)};
  }
  return {};
}

std::vector<std::string> GetVerbosityArgs(bool debug, bool diagnostics, const Host& host) {
  if (!debug) return {"--quiet"};
  // With diagnostics, or when the scanner's environment names a level, Syft takes its level from
  // SYFT_LOG_LEVEL instead of a flag.
  if (diagnostics) return {};
  if (!envValue(host.Environ(), "SYFT_LOG_LEVEL").empty()) return {};
  return {"-v"};
}

std::string GetCPUSet(const Config& config, const Host& host) {
  int64_t n = GetCPUAllowance(config, host);
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(i);
  }
  return out;
}

std::string BuildSelectCatalogers(std::string_view selectCatalogers, const std::vector<std::string>& removals,
                                  const std::vector<std::string>& additions) {
  std::string out;
  bool first = true;
  auto push = [&](std::string_view prefix, std::string_view item) {
    if (!first) out += ',';
    first = false;
    out += prefix;
    out += item;
  };
  if (!selectCatalogers.empty()) push("", selectCatalogers);
  for (const std::string& name : removals) push("-", name);
  for (const std::string& name : additions) push("+", name);
  return out;
}

base::Result<base::Command> GetSyftCommand(const SyftRequest& request, const OSConfig& osConfig,
                                         const Config& config, const Host& host) {
  // Both wrappers are required in every case, also when systemd-run will be chosen: the retry always
  // falls back to them.
  if (!host.LookPath("taskset")) return base::Fail("taskset not found in PATH");
  if (!host.LookPath("nice")) return base::Fail("nice not found in PATH");

  std::vector<std::string> syftArgs{"/", "--output", "syft-json=" + request.SbomPath};
  for (std::string& arg : GetVerbosityArgs(request.Debug, request.Diagnostics, host)) {
    syftArgs.push_back(std::move(arg));
  }
  syftArgs.push_back("--parallelism");
  syftArgs.push_back(GetParallelism(config, host));
  for (std::string& arg : GetCatalogers(osConfig.OSCatalogers, host)) syftArgs.push_back(std::move(arg));
  std::string select =
      BuildSelectCatalogers(request.SelectCatalogers, osConfig.RemoveCatalogers, osConfig.AddCatalogers);
  if (!select.empty()) {
    syftArgs.push_back("--select-catalogers");
    syftArgs.push_back(std::move(select));
  }

  base::Command cmd;
  if (host.SystemdRunning() && !request.Retry) {
    cmd.Args = {"systemd-run", "--scope",      "-p", "Nice=19", "-p", "CPUAffinity=" + GetCPUSet(config, host),
                "-p",          "MemoryHigh=1G", "-p", "MemoryMax=2G"};
  } else {
    cmd.Args = {"taskset", "-c", GetCPUSet(config, host), "nice", "-n", "19"};
  }
  cmd.Args.push_back(install::InstallPath(install::kSyftProgram).string());
  for (std::string& arg : syftArgs) cmd.Args.push_back(std::move(arg));
  cmd.Path = cmd.Args.front();
  return cmd;
}

}  // namespace orv::scanner::exec
