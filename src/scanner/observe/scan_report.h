#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "install/install.h"
#include "scanner/observe/directory_profile.h"
#include "scanner/observe/progress.h"
#include "scanner/observe/watchers.h"

namespace orv::scanner::observe {

// One scan attempt as the report shows it. Filled by the attempt runner on its own thread.
struct attemptReport {
  int64_t Attempt = 0;  // 1 for the first attempt, 2 for the retry
  std::chrono::system_clock::time_point StartedAt;
  double ElapsedSeconds = 0;  // whole seconds; 0 when the command could not be built
  int64_t TimeoutMinutes = 0;
  bool TimedOut = false;
  bool Debug = false;
  std::optional<std::vector<std::string>> Command;  // absent when the command could not be built
  std::string Error;
  std::string SbomPath;
  int64_t SbomSizeBytes = 0;
  std::vector<taskTiming> Tasks;  // slowest first; written as [] when empty
  int64_t TasksDropped = 0;
  std::vector<directoryTiming> DirectoryTimings;
  int64_t UnmeasuredFiles = 0;
  std::string LastDirectory;
  double IndexingSeconds = 0;
  double CatalogingSeconds = 0;
  std::optional<gcSummary> GC;
  std::vector<progressSample> Progress;
  int64_t ProgressDropped = 0;
  std::vector<std::string> Diagnosis;

  // Sets Diagnosis from the diagnosis of this record and logs it when there is something to say.
  void conclude();
};

// The report of one run: the settings and one record per attempt. Lives for the whole run; touched only
// by the run sequence's thread.
class scanReport {
 public:
  std::string path;  // where save writes; not part of the report
  std::string ScannerVersion{install::kVersion};
  std::string Hostname;
  std::string OS = "linux";
  int64_t TimeoutMinutes = 0;
  bool Debug = false;
  std::vector<std::string> Excludes;
  // The records, in order; each stays at its address while the report lives.
  std::vector<std::unique_ptr<attemptReport>> Attempts;

  // Appends a new attempt record (number = records so far + 1) and gives it. command is absent when
  // the command could not be built.
  attemptReport& begin(std::chrono::system_clock::time_point startedAt, bool debug,
                       std::optional<std::vector<std::string>> command);

  // Writes the whole report to path (0644, truncating). Does nothing when path is empty; a failure is
  // logged ("Failed to build the scan report: ..." or "Failed to write the scan report to ...") and the
  // run goes on.
  void save() const;
};

std::unique_ptr<scanReport> newScanReport(std::string path, std::string hostname, int64_t timeoutMinutes,
                                          bool debug, std::vector<std::string> excludes);

// The report as the file holds it: two-space indented JSON in record order, with a final newline.
base::Result<std::string> encodeScanReport(const scanReport& report);

// An instant as RFC 3339 in the host's local time zone with up to nine fraction digits, trailing zeros
// (and a bare point) removed, and "Z" for a zero offset: 2025-03-07T14:05:09.5+01:00. Fails only when
// the local time cannot be worked out.
base::Result<std::string> formatStartedAt(std::chrono::system_clock::time_point t);

}  // namespace orv::scanner::observe
