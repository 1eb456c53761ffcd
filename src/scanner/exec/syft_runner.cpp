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

// The wrapped Syft command with its memory limit, environment and exclusions; logs the limit and the
// command.
base::Result<base::Command> buildCommand(const std::string& sbomPath, bool retry, bool debug, bool diagnostics,
                                         const AttemptInputs& in) {
  auto command = GetSyftCommand(SyftRequest{sbomPath, in.Config.SelectCatalogers, retry, debug, diagnostics},
                                in.OSConfig, in.Config, in.Host);
  if (!command) return base::Fail(base::Error::Wrap("failed to build the scan command", command.error()));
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
  return command;
}

// Where the scan's output goes: the tail, the task and collector watchers, and in diagnostics mode the
// directory profile (the tail then leaves out the per-file lines). Outlives the tasks that feed it.
struct OutputChain {
  OutputChain(bool diagnostics, std::chrono::steady_clock::time_point start)
      : tail(kTailLimit),
        tasks(observe::newTaskWatcher(start)),
        profile(diagnostics ? observe::newDirectoryProfile(start) : nullptr),
        filter(diagnostics ? std::make_unique<capture::lineFilter>(tail, std::string(kDroppedFromTail)) : nullptr),
        fanOut(writers()),
        output(fanOut) {}

  capture::tailWriter tail;
  std::unique_ptr<observe::taskWatcher> tasks;
  observe::gcWatcher gc;
  std::unique_ptr<observe::directoryProfile> profile;
  std::unique_ptr<capture::lineFilter> filter;
  capture::FanOut fanOut;
  capture::syncWriter output;
  observe::progressLog progress;

 private:
  std::vector<capture::Writer*> writers() {
    std::vector<capture::Writer*> w{filter ? static_cast<capture::Writer*>(filter.get()) : &tail, tasks.get(), &gc};
    if (profile) w.push_back(profile.get());
    return w;
  }
};

// Starts the command in its own process group with its joined output copied into the chain and progress
// sampled; waits for it to exit or the deadline (then SIGKILL to the whole group), for what it left
// behind, and for its output within kOutputDrainLimit. Gives the exit status, or why it could not start.
base::Result<base::ExitStatus> runToEnd(base::Command& cmd, const AttemptInputs& in, OutputChain& chain,
                                        const base::Context& deadline, std::chrono::steady_clock::time_point start) {
  auto pipe = base::MakePipe();
  if (!pipe) return base::Fail(base::Error::Wrap("failed to start the scan", pipe.error()));
  auto stopPipe = base::MakePipe();
  if (!stopPipe) return base::Fail(base::Error::Wrap("failed to start the scan", stopPipe.error()));
  cmd.Stdin = base::StdStream::kNull;
  cmd.Stdout = pipe->Write.Get();
  cmd.Stderr = pipe->Write.Get();
  // Its own process group, so the deadline reaches the wrapper, Syft and whatever they start.
  cmd.NewProcessGroup = true;
  auto started = in.Starter.Start(cmd);
  pipe->Write.Reset();  // the child holds its own copy; the end of the output is when every copy is closed
  if (!started) return base::Fail(base::Error::Wrap("failed to start the scan", started.error()));
  std::unique_ptr<base::Child> child = std::move(*started);

  const int readFd = pipe->Read.Get();
  const int stopFd = stopPipe->Read.Get();
  capture::syncWriter& output = chain.output;
  base::Task copier = base::Go("scan-output", [readFd, stopFd, &output] { copyOutput(readFd, stopFd, output); });
  observe::progressStop stopProgress =
      observe::logScanProgress(child->Pid(), start, chain.tail, &chain.gc, chain.progress, in.ProgressInterval);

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
  return child->Status();
}

// Copies what the watchers saw into the record (task timings, collector, progress samples, the split
// between walking and cataloging, the directory profile) and logs the profile, the collector summary and
// the output's tail.
void recordObservations(observe::attemptReport& record, OutputChain& chain, std::chrono::seconds elapsed) {
  std::tie(record.Tasks, record.TasksDropped) = chain.tasks->Timings();
  record.GC = chain.gc.Summary();
  std::tie(record.Progress, record.ProgressDropped) = chain.progress.Samples();

  if (auto [catalogingAt, seen] = chain.tasks->CatalogingStart(); seen) {
    const std::chrono::nanoseconds m = std::min<std::chrono::nanoseconds>(elapsed, catalogingAt);
    record.IndexingSeconds = base::RoundTenth(inSeconds(m));
    record.CatalogingSeconds = base::RoundTenth(inSeconds(elapsed - m));
  }
  if (chain.profile) {
    observe::directorySummary summary = chain.profile->Summarise();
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
  if (std::string text = observe::describeGC(&chain.gc); !text.empty())
    base::Logf("Collector over the whole attempt: {}", text);
  if (auto [text, dropped] = chain.tail.Tail(); !text.empty()) {
    if (dropped == 0) {
      base::Logf("Scan output:\n{}", text);
    } else {
      base::Logf("Scan output (last {} bytes, {} earlier bytes dropped):\n{}", text.size(), dropped, text);
    }
  }
}

// The size of the SBOM file the scan wrote, or why it is not one.
base::Result<int64_t> sbomSize(const std::string& sbomPath) {
  struct stat st {};
  if (stat(sbomPath.c_str(), &st) != 0)
    return base::Fail(
        base::Error::Wrap("SBOM file was not created", base::Error::FromErrno("stat " + sbomPath, errno)));
  if (st.st_size < kMinSbomBytes)
    return base::Fail(base::Error(
        fmt::format("SBOM file is too small ({} bytes), expected at least 10KB", static_cast<int64_t>(st.st_size))));
  return static_cast<int64_t>(st.st_size);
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

  // 1. The command; without one the attempt ends here, its record without a command.
  auto command = buildCommand(sbomPath, retry, debug, diagnostics, in);
  if (!command) {
    observe::attemptReport& record = report.begin(startedAt, debug, std::nullopt);
    record.Error = command.error().Text();
    record.conclude();
    report.save();
    return base::Fail(command.error());
  }

  // 2. The output chain and the record; from here on every ending concludes the record and saves it.
  OutputChain chain(diagnostics, start);
  observe::attemptReport& record = report.begin(startedAt, debug, command->Args);
  auto elapsedNow = [&start] { return wholeSeconds(std::chrono::steady_clock::now() - start); };
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    record.Error = err.Text();
    record.ElapsedSeconds = static_cast<double>(elapsedNow().count());
    record.conclude();
    report.save();
    return base::Fail(std::move(err));
  };

  // 3. The scan, to its end.
  auto status = runToEnd(*command, in, chain, deadline, start);
  if (!status) return fail(status.error());

  // 4. What it took and what the watchers saw.
  const std::chrono::seconds elapsed = elapsedNow();
  record.ElapsedSeconds = static_cast<double>(elapsed.count());
  record.TimedOut = deadline.Err().has_value() && deadline.Err()->Is(base::Code::kDeadlineExceeded);
  recordObservations(record, chain, elapsed);

  // 5. The outcome: a timeout, a failed scan, or an SBOM file big enough to be one.
  const std::string took = base::FormatDuration(elapsed);
  if (record.TimedOut)
    return fail(base::Error::Wrap(fmt::format("scan timed out after {}", took), *deadline.Err()));
  if (!status->Success())
    return fail(base::Error::Wrap(fmt::format("scan failed after {}", took), base::Error(status->Text())));
  base::Logf("Scan completed successfully in {}.", took);
  base::Logf("SBOM file created at: {}", sbomPath);
  auto size = sbomSize(sbomPath);
  if (!size) return fail(size.error());
  record.SbomPath = sbomPath;
  record.SbomSizeBytes = *size;
  record.conclude();
  report.save();
  return sbomPath;
}

}  // namespace orv::scanner::exec
