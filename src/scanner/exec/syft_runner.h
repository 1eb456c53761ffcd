#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "scanner/exec/host_sizing.h"
#include "scanner/exec/scan_settings.h"
#include "scanner/observe/scan_report.h"

namespace orv::scanner::exec {

// Everything one scan attempt reads besides its flags; read-only, shared by both attempts of a run.
struct AttemptInputs {
  const exec::Config& Config;
  const exec::OSConfig& OSConfig;
  const exec::Host& Host;
  base::ChildStarter& Starter;
  // Where the SBOM file goes ("sbom-<unix seconds>.json").
  std::string ReportsDir;
  // The attempt's time limit: TimeoutInMin minutes in the program.
  std::chrono::nanoseconds Limit;
  std::chrono::nanoseconds ProgressInterval = std::chrono::minutes(10);
};

// Runs one scan attempt: builds the wrapped Syft command, runs it under the time limit (SIGKILL to its
// whole process group when the limit passes) while its output feeds the tail and the watchers and a
// progress task samples it, fills a new attempt record in report, concludes it and saves the report.
// Gives the SBOM path, or the error that failed the attempt (also in the record). Blocks until the
// child and everything it started have ended and its output has been read; the run sequence's thread.
base::Result<std::string> RunSyft(bool retry, bool debug, bool diagnostics, observe::scanReport& report,
                                  const AttemptInputs& in);

// The smallest SBOM an attempt accepts, in bytes.
inline constexpr int64_t kMinSbomBytes = 10240;

}  // namespace orv::scanner::exec
