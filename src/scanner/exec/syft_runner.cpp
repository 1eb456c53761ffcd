#include "scanner/exec/syft_runner.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <algorithm>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/logger.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "scanner/capture/line_filter.h"
#include "scanner/capture/sync_writer.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/capture/writer.h"
#include "scanner/exec/scan_environment.h"
#include "scanner/exec/syft_command.h"
#include "scanner/observe/directory_profile.h"
#include "scanner/observe/progress.h"
#include "scanner/observe/watchers.h"

namespace orv::scanner::exec {
namespace {

constexpr size_t kTailLimit = 65536;
constexpr std::string_view kDroppedFromTail = "parsing file contents";
constexpr size_t kReadChunk = 64 * 1024;
// Once the child and its process group are gone, the pipe closes at once. Only a descendant that left
// the group (a new session) can keep it open; the attempt does not wait on such a one for longer.
constexpr std::chrono::seconds kOutputDrainLimit{10};

// A duration rounded to whole seconds, half away from zero.
std::chrono::seconds wholeSeconds(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - secs;
  if (rest >= std::chrono::milliseconds(500)) return secs + std::chrono::seconds(1);
  if (rest <= -std::chrono::milliseconds(500)) return secs - std::chrono::seconds(1);
  return secs;
}

double inSeconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::string commandText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Copies the child's joined output into w until the pipe reaches its end or stop becomes readable.
void copyOutput(int fd, int stop, capture::Writer& w) {
  std::vector<char> buf(kReadChunk);
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    (void)w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace

base::Result<std::string> RunSyft(bool retry, bool debug, bool diagnostics, observe::scanReport& report,
                                  const AttemptInputs& in) {
  const auto unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string sbomPath = fmt::format("{}/sbom-{}.json", in.ReportsDir, unixSeconds);
  base::Logf("SBOM will be written to: {}", sbomPath);

  auto [deadline, release] = base::WithTimeout(base::Background(), in.Limit);
  base::Defer releaseDeadline{[&release] { release(); }};
  const auto start = std::chrono::steady_clock::now();
  const auto startedAt = std::chrono::system_clock::now();

  auto command = GetSyftCommand(SyftRequest{sbomPath, in.Config.SelectCatalogers, retry, debug, diagnostics},
                                in.OSConfig, in.Config, in.Host);
  if (!command) {
    observe::attemptReport& record = report.begin(startedAt, debug, std::nullopt);
    base::Error err = base::Error::Wrap("failed to build the scan command", command.error());
    record.Error = err.Text();
    record.conclude();
    report.save();
    return base::Fail(std::move(err));
  }
  base::Command& cmd = *command;

  const std::string memoryLimit = GetScanMemoryLimit(in.Host);
  base::Logf("Setting a soft memory limit for the scan to {}, sized for {} processors", memoryLimit,
             GetCPUAllowance(in.Config, in.Host));
  cmd.Env = LaunchEnvironment(BuildScanEnvironment(memoryLimit, diagnostics, in.Config, in.Host));
  for (const std::string& exclude : in.Config.Exclude) {
    cmd.Args.push_back("--exclude");
    cmd.Args.push_back(exclude);
  }
  base::Logf("Running scan with command: {}", commandText(cmd.Args));

  // The output chain. Every writer here outlives the copying and progress tasks, which end below.
  capture::tailWriter tail(kTailLimit);
  std::unique_ptr<observe::taskWatcher> tasks = observe::newTaskWatcher(start);
  observe::gcWatcher gc;
  std::unique_ptr<observe::directoryProfile> profile;
  std::unique_ptr<capture::lineFilter> filter;
  if (diagnostics) {
    profile = observe::newDirectoryProfile(start);
    filter = std::make_unique<capture::lineFilter>(tail, std::string(kDroppedFromTail));
  }
  std::vector<capture::Writer*> writers{filter ? static_cast<capture::Writer*>(filter.get()) : &tail, tasks.get(),
                                        &gc};
  if (profile) writers.push_back(profile.get());
  capture::FanOut fanOut(std::move(writers));
  capture::syncWriter output(fanOut);
  observe::progressLog progress;

  observe::attemptReport& record = report.begin(startedAt, debug, cmd.Args);

  auto elapsedNow = [&start] { return wholeSeconds(std::chrono::steady_clock::now() - start); };
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    record.Error = err.Text();
    record.ElapsedSeconds = static_cast<double>(elapsedNow().count());
    record.conclude();
    report.save();
    return base::Fail(std::move(err));
  };

  auto pipe = base::MakePipe();
  if (!pipe) return fail(base::Error::Wrap("failed to start the scan", pipe.error()));
  auto stopPipe = base::MakePipe();
  if (!stopPipe) return fail(base::Error::Wrap("failed to start the scan", stopPipe.error()));
  cmd.Stdin = base::StdStream::kNull;
  cmd.Stdout = pipe->Write.Get();
  cmd.Stderr = pipe->Write.Get();
  // Its own process group, so the deadline reaches the wrapper, Syft and whatever they start.
  cmd.NewProcessGroup = true;
  auto started = in.Starter.Start(cmd);
  pipe->Write.Reset();  // the child holds its own copy; the end of the output is when every copy is closed
  if (!started) return fail(base::Error::Wrap("failed to start the scan", started.error()));
  std::unique_ptr<base::Child> child = std::move(*started);

  const int readFd = pipe->Read.Get();
  const int stopFd = stopPipe->Read.Get();
  base::Task copier = base::Go("scan-output", [readFd, stopFd, &output] { copyOutput(readFd, stopFd, output); });
  observe::progressStop stopProgress =
      observe::logScanProgress(child->Pid(), start, tail, &gc, progress, in.ProgressInterval);

  if (base::SelectFirst({&child->Exited(), &deadline.DoneEvent()}) == 1) {
    // SIGKILL at once, to the whole group: nothing of the scan may keep running or hold the pipe open.
    if (!child->SignalGroup(SIGKILL)) (void)child->Signal(SIGKILL);
  }
  (void)child->Exited().Wait(base::Background());
  // The wrapper or Syft may have left processes behind in the group; they would hold the output open.
  (void)child->SignalGroup(SIGKILL);
  {
    base::Timer drainLimit(kOutputDrainLimit);
    if (base::SelectFirst({&copier.Ended(), &drainLimit}) == 1) {
      base::Logf("Scan output is still held open by a process outside the scan's group; no longer reading it");
    }
  }
  stopPipe->Write.Reset();  // ends the copying task if it is still reading
  copier.Join();
  stopProgress.Stop();
  const base::ExitStatus status = child->Status();

  const std::chrono::seconds elapsed = elapsedNow();
  record.ElapsedSeconds = static_cast<double>(elapsed.count());
  record.TimedOut = deadline.Err().has_value() && deadline.Err()->Is(base::Code::kDeadlineExceeded);

  std::tie(record.Tasks, record.TasksDropped) = tasks->Timings();
  record.GC = gc.Summary();
  std::tie(record.Progress, record.ProgressDropped) = progress.Samples();

  if (auto [catalogingAt, seen] = tasks->CatalogingStart(); seen) {
    const std::chrono::nanoseconds m = std::min<std::chrono::nanoseconds>(elapsed, catalogingAt);
    record.IndexingSeconds = base::RoundTenth(inSeconds(m));
    record.CatalogingSeconds = base::RoundTenth(inSeconds(elapsed - m));
  }
  if (profile) {
    observe::directorySummary summary = profile->Summarise();
    if (summary.IndexingSeconds > 0 || !summary.Directories.empty()) {
      record.DirectoryTimings = summary.Directories;
      record.UnmeasuredFiles = summary.Unmeasured;
      record.LastDirectory = summary.LastDirectory;
      // Task timings, when there are any, decide the split between walking and cataloging.
      if (record.IndexingSeconds == 0 && summary.IndexingSeconds > 0) {
        record.IndexingSeconds = summary.IndexingSeconds;
        if (record.ElapsedSeconds - summary.IndexingSeconds > 0)
          record.CatalogingSeconds = base::RoundTenth(record.ElapsedSeconds - summary.IndexingSeconds);
      }
      observe::logDirectoryProfile(summary.Directories, summary.Unmeasured, summary.LastDirectory,
                                   summary.IndexingSeconds);
    }
  }
  if (std::string text = observe::describeGC(&gc); !text.empty())
    base::Logf("Collector over the whole attempt: {}", text);
  if (auto [text, dropped] = tail.Tail(); !text.empty()) {
    if (dropped == 0) {
      base::Logf("Scan output:\n{}", text);
    } else {
      base::Logf("Scan output (last {} bytes, {} earlier bytes dropped):\n{}", text.size(), dropped, text);
    }
  }

  const std::string took = base::FormatDuration(elapsed);
  if (record.TimedOut)
    return fail(base::Error::Wrap(fmt::format("scan timed out after {}", took), *deadline.Err()));
  if (!status.Success())
    return fail(base::Error::Wrap(fmt::format("scan failed after {}", took), base::Error(status.Text())));

  base::Logf("Scan completed successfully in {}.", took);
  base::Logf("SBOM file created at: {}", sbomPath);
  struct stat st {};
  if (stat(sbomPath.c_str(), &st) != 0)
    return fail(base::Error::Wrap("SBOM file was not created", base::Error::FromErrno("stat " + sbomPath, errno)));
  if (st.st_size < kMinSbomBytes)
    return fail(base::Error(
        fmt::format("SBOM file is too small ({} bytes), expected at least 10KB", static_cast<int64_t>(st.st_size))));
  record.SbomPath = sbomPath;
  record.SbomSizeBytes = static_cast<int64_t>(st.st_size);
  record.conclude();
  report.save();
  return sbomPath;
}

}  // namespace orv::scanner::exec
