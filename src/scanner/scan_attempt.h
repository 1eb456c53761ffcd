#pragma once

#include <string>

#include "base/error.h"
#include "scanner/exec/host_sizing.h"
#include "scanner/exec/scan_settings.h"
#include "scanner/observe/scan_report.h"

namespace orv::scanner {

// What every scan attempt of a run shares; read-only once the configuration is settled.
struct AttemptSettings {
  const exec::Config& Config;
  const exec::OSConfig& OSConfig;
  const exec::Host& Host;
};

// Runs one scan attempt: Syft under its limits (TimeoutInMin minutes), its output watched, the attempt
// recorded in report and the report saved. Gives the path of the SBOM file it produced, or why the attempt
// failed. retry is false for the first attempt and true for the second. Blocks until the attempt ends;
// main thread.
base::Result<std::string> runSyft(bool retry, bool debug, bool diagnostics, observe::scanReport& report,
                                  const AttemptSettings& settings);

}  // namespace orv::scanner
