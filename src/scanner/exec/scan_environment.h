#pragma once

#include <string>
#include <vector>

#include "scanner/exec/host_sizing.h"
#include "scanner/exec/scan_settings.h"

namespace orv::scanner::exec {

// The scanner's environment without the withheld names (ORVANE_TOKEN in any letter case), in order.
std::vector<std::string> scanEnvironment(const Host& host);

// The child runtime's soft memory limit: 0.8 of total memory, at most 1 GiB, in whole MiB, e.g.
// "1024MiB"; "1024MiB" when total memory cannot be read.
std::string GetScanMemoryLimit(const Host& host);

// Zero or one entry each; see BuildScanEnvironment for when each is added.
std::vector<std::string> GetMaxProcsEnv(const Config& config, const Host& host);
std::vector<std::string> GetGCTraceEnv(const Host& host);
std::vector<std::string> GetSyftLogEnv(bool diagnostics, const Host& host);

// The child's whole environment in order: scanEnvironment, "GOMEMLIMIT=" + memoryLimit, then
// GetMaxProcsEnv, GetGCTraceEnv and GetSyftLogEnv. Later entries override earlier ones of the same name
// once LaunchEnvironment has been applied.
std::vector<std::string> BuildScanEnvironment(const std::string& memoryLimit, bool diagnostics,
                                              const Config& config, const Host& host);

// What the child is actually given: for a name that occurs more than once only its last entry stays,
// at that entry's place (names compare case-sensitively); entries without "=" pass unchanged, empty
// ones are dropped.
std::vector<std::string> LaunchEnvironment(const std::vector<std::string>& env);

}  // namespace orv::scanner::exec
