#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "scanner/exec/host_sizing.h"
#include "scanner/exec/scan_settings.h"

namespace orv::scanner::exec {

// Everything GetSyftCommand is told about one attempt.
struct SyftRequest {
  std::string SbomPath;
  std::string SelectCatalogers;
  bool Retry = false;
  bool Debug = false;
  bool Diagnostics = false;
};

// The wrapped Syft command of one attempt, prepared and not yet started: Path is the wrapper
// ("systemd-run" with a scope on a systemd host for the first attempt, "taskset" with nice otherwise),
// looked up on PATH only when it is started; Args is the whole vector, program name first; Env and the
// streams are left to the attempt runner, which appends the "--exclude" pairs and starts it under the
// attempt's deadline. Fails only with "taskset not found in PATH" or "nice not found in PATH". Does not
// block; any thread.
base::Result<base::Command> GetSyftCommand(const SyftRequest& request, const OSConfig& osConfig,
                                         const Config& config, const Host& host);

// Cataloger tasks Syft may run at once, at least 1, sized from memory and the CPU allowance.
int64_t GetCatalogerTasks(const Config& config, const Host& host);
std::string GetParallelism(const Config& config, const Host& host);

// "--override-default-catalogers" and the names joined by "," on a low-memory host (also when the list
// is empty); nothing otherwise.
std::vector<std::string> GetCatalogers(const std::vector<std::string>& names, const Host& host);

// "--quiet" without debug; "-v" with debug alone unless SYFT_LOG_LEVEL names a level; else nothing.
std::vector<std::string> GetVerbosityArgs(bool debug, bool diagnostics, const Host& host);

// "0,1,...,n-1" for a CPU allowance of n; always starts at processor 0.
std::string GetCPUSet(const Config& config, const Host& host);

// The select text, then "-" and each removal, then "+" and each addition, joined by ","; names are
// passed as they are (no trimming, splitting or de-duplication).
std::string BuildSelectCatalogers(std::string_view selectCatalogers, const std::vector<std::string>& removals,
                                  const std::vector<std::string>& additions);

}  // namespace orv::scanner::exec
