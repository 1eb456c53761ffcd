#include "scanner/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/logger.h"
#include "orv/build_settings.h"
#include "sbom/filter_file.h"
#include "scanner/config.h"
#include "scanner/error_reporting.h"
#include "scanner/exec/host_sizing.h"
#include "scanner/housekeeping.h"
#include "scanner/observe/scan_report.h"
#include "install/install.h"
#include "scanner/scan_attempt.h"
#include "scanner/submit.h"

namespace orv::scanner {

namespace {

constexpr size_t kRunsToKeep = 10;
constexpr std::chrono::seconds kReportFlushLimit{2};

// The fatal path: reports the error with its causes, logs "message: cause" and ends the process with
// status 1 at once, without further clean-up.
[[noreturn]] void exitOnError(ErrorReporter& reporter, std::string_view message, const base::Error& err) {
  ScanError fatal{std::string(message), err};
  reporter.Capture(fatal.AsError());
  reporter.Flush(kReportFlushLimit);
  base::Errorf("{}: {}", message, err.Text());
  _exit(1);
}

// Removes the log file when this run made it and nothing went into it.
void discardEmptyLog(const std::string& path, int fd, bool madeIt) {
  struct stat st{};
  if (madeIt && fstat(fd, &st) == 0 && st.st_size == 0) unlink(path.c_str());
}

}  // namespace

std::string ScanError::Error() const { return Err ? fmt::format("{}: {}", Message, Err->Text()) : Message; }

base::Error ScanError::AsError() const { return Err ? base::Error::Wrap(Message, *Err) : base::Error(Message); }

std::string runStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

void setupLogging(const std::string& output, int logFd) {
  if (output == "stderr") {
    base::SetLogDestinations({STDERR_FILENO, logFd});
  } else if (output == "stdout") {
    base::SetLogDestinations({STDOUT_FILENO, logFd});
  } else {
    base::SetLogDestinations({logFd});
  }
}

int run(const std::vector<std::string>& args) {
  const std::string stamp = runStamp(std::chrono::system_clock::now());
  const std::string logBase = install::LogPath(install::kScannerLogPrefix).string();
  const std::string reportsDir = install::LogPath(install::kReportsFolder).string();
  const std::string logPath = fmt::format("{}-{}.log", logBase, stamp);
  const std::string reportPath = fmt::format("{}-{}-report.json", logBase, stamp);

  // Two runs in the same second share the name; appending keeps the earlier run's lines. Whether this
  // run made the file decides whether it may take it back (below).
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  const bool madeLog = logFd >= 0;
  if (!madeLog && errno == EEXIST) logFd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (logFd < 0) {
    base::Errorf("Failed to open log file: {}", base::Error::FromErrno("open " + logPath, errno).Text());
    return 1;
  }
  base::SetLogDestinations({logFd});
  // A log file that cannot be written (a full disk) would otherwise leave the run without any trace.
  base::WatchLogFileWrites(logFd, logPath);

  auto reporter = newErrorReporter(settings::kSentryDsn);
  if (!reporter) {
    base::Errorf("Failed to init Sentry: {}", reporter.error().Text());
    return 1;
  }

  const exec::SystemHost host;
  exec::Config config;
  exec::OSConfig osConfig;
  ConfigInputs inputs;
  inputs.Args = args;
  inputs.Host = &host;
  // A run that only printed usage or rejected its command line leaves no log behind: an empty log would
  // count as a run when old runs are pruned and push a real scan's files out.
  inputs.BeforeUsageExit = [&] { discardEmptyLog(logPath, logFd, madeLog); };
  if (auto r = loadConfig(inputs, config, osConfig); !r) exitOnError(**reporter, "Failed to load config", r.error());
  // From here on config and osConfig are read-only.
  (*reporter)->AddSecret(config.ApiKey);
  setupLogging(config.Output, logFd);

  base::Logf("Starting Orvane VM Scanner v{}", install::kVersion);

  if (auto r = ensureRealDirectory(reportsDir); !r)
    exitOnError(**reporter, "Failed to create reports directory", r.error());
  base::Logf("Reports directory: {}", reportsDir);
  if (auto r = deleteAllFiles(reportsDir); !r) exitOnError(**reporter, "Failed to clean reports directory", r.error());
  // This run's log file exists already: it counts among the runs kept, and is never one of those pruned.
  pruneOldRuns(logBase, kRunsToKeep, stamp);

  // Each attempt adds its record and saves the report; nothing is written before the first one ends.
  auto report = observe::newScanReport(reportPath, config.Hostname, config.TimeoutInMin, config.Debug, config.Exclude);
  base::Logf("Scan report will be written to: {}", reportPath);

  const AttemptSettings settings{config, osConfig, host};
  auto sbomPath = runSyft(false, config.Debug, config.Diagnostics, *report, settings);
  if (!sbomPath) {
    base::Logf("Scan failed on first attempt: {}, retrying...", sbomPath.error().Text());
    sbomPath = runSyft(true, config.Debug, config.Diagnostics, *report, settings);
    if (!sbomPath) exitOnError(**reporter, "Scan failed on second attempt", sbomPath.error());
  }

  auto filtered = sbom::RemoveIrrelevantVersionsFromSbomFile(*sbomPath);
  if (!filtered) exitOnError(**reporter, "Failed to remove irrelevant versions from SBOM", filtered.error());

  if (auto r = submitSBOM(*filtered, config); !r) {
    // The mock key changes nothing but this: its failed submission is no failure.
    if (config.ApiKey != kMockApiKey) exitOnError(**reporter, "Failed to submit SBOM", r.error());
    base::LogLine("Running in mock mode, skipping SBOM submission");
  }

  base::LogLine("Scan completed successfully!");
  base::SetLogDestinations({});
  close(logFd);
  return 0;
}

}  // namespace orv::scanner
