#include "scanner/scan_attempt.h"

#include <chrono>

#include "base/process.h"
#include "scanner/exec/syft_runner.h"
#include "install/install.h"

namespace orv::scanner {

base::Result<std::string> runSyft(bool retry, bool debug, bool diagnostics, observe::scanReport& report,
                                  const AttemptSettings& settings) {
  base::ProcessStarter starter;
  const exec::AttemptInputs inputs{settings.Config, settings.OSConfig, settings.Host, starter,
                                   install::LogPath(install::kReportsFolder).string(), std::chrono::minutes(settings.Config.TimeoutInMin)};
  return exec::RunSyft(retry, debug, diagnostics, report, inputs);
}

}  // namespace orv::scanner
