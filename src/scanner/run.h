#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::scanner {

// The error of the fatal path: what the program was doing, and why it failed.
struct ScanError {
  std::string Message;
  std::optional<base::Error> Err;

  // Message alone, or "Message: cause".
  std::string Error() const;
  const base::Error* Unwrap() const { return Err ? &*Err : nullptr; }
  // The same as one error value whose chain keeps the cause.
  base::Error AsError() const;
};

// The run stamp for a moment, in local time: 2025-03-07-14-05-09.
std::string runStamp(std::chrono::system_clock::time_point t);

// Chooses the logger's destinations for the configured output: "stderr" or "stdout" (exact letter case)
// put that console before the log file; anything else is the log file alone.
void setupLogging(const std::string& output, int logFd);

// The whole run: configuration, housekeeping, up to two scan attempts, filtering and upload. Gives the
// exit status, or ends the process itself on a fatal error. Main thread, before any other thread exists.
int run(const std::vector<std::string>& args);

}  // namespace orv::scanner
