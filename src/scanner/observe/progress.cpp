/*
 * Watches a running process from a background task. logScanProgress starts the task, which sleeps
 * until the stop event or the ticker is ready; on a tick it reads the process, the output tail and
 * the collector watcher, logs what it found and then adds one sample to the progressLog. The log
 * has its own lock because the task writes to it while another thread may read. Stopping the
 * handle fires the event and joins, so samples read after that are final.
 */
#include "scanner/observe/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/duration.h"
#include "base/host.h"
#include "base/logger.h"
#include "base/select.h"
#include "base/timer.h"

namespace orv::scanner::observe {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

// 1e300 seconds becomes 9.2e18 nanoseconds, just under the int64_t limit of about 9.22e18, so the
// cast stays in range.
std::chrono::nanoseconds secondsToDuration(double seconds) {
  // Clamped to what a duration holds (about 292 years), so an absurd figure cannot overflow.
  double ns = std::clamp(seconds * 1e9, -9.2e18, 9.2e18);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

double inSeconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void tick(pid_t pid, base::Clock::TimePoint start, const capture::tailWriter& tail, const gcWatcher* gc,
          progressLog& log, const base::Clock& clock) {
  std::chrono::nanoseconds h = clock.Now() - start;
  processSample s = sampleProcess(pid);
  std::string last = tail.LastLine();
  base::Logf("Scan still running after {}{}", base::FormatDuration(h), describe(s));
  if (std::string text = describeGC(gc); !text.empty()) base::Logf("Collector so far: {}", text);
  if (!last.empty()) base::Logf("Last scan output: {}", last);
  progressSample sample;
  static_cast<processSample&>(sample) = s;
  sample.ElapsedSeconds = base::RoundTenth(inSeconds(h));
  // The watcher is asked a second time, so the stored figures can be newer than the logged ones.
  sample.GC = gc != nullptr ? gc->Summary() : std::nullopt;
  sample.Task = std::move(last);
  log.add(std::move(sample));
}

}  // namespace

processSample sampleProcess(pid_t pid) {
  processSample s;
  if (!base::ProcessExists(pid)) return s;
  if (auto cpu = base::ProcessCPUSeconds(pid)) {
    s.CPUSeconds = base::RoundTenth(*cpu);
    s.hasCPU = true;
  }
  // Each read can fail by itself, for instance when the process ends after the check above, so the
  // flags may differ within one sample.
  if (auto rss = base::ProcessRSSBytes(pid)) {
    s.RSSMB = *rss / kMiB;
    s.hasMemory = true;
  }
  if (auto io = base::ProcessReadIO(pid)) {
    s.ReadMB = io->ReadChars / kMiB;
    s.ReadOps = io->ReadCalls;
    s.hasIO = true;
  }
  return s;
}

std::string describe(const processSample& s) {
  std::string items;
  auto add = [&items](const std::string& item) {
    if (!items.empty()) items += ", ";
    items += item;
  };
  // The flag decides, not the value: a measured 0 is shown as "cpu 0s".
  if (s.hasCPU) add("cpu " + base::FormatDuration(secondsToDuration(s.CPUSeconds)));
  if (s.hasMemory) add(fmt::format("rss {}MiB", s.RSSMB));
  if (s.hasIO) add(fmt::format("read {}MiB in {} ops", s.ReadMB, s.ReadOps));
  if (items.empty()) return {};
  return " (" + items + ")";
}

std::string describeGC(const std::optional<gcSummary>& summary) {
  if (!summary) return {};
  return fmt::format("{} cycles, {}% of the run so far across {} processors, live heap {}MiB against a {}MiB goal",
                     summary->Cycles, summary->Percent, summary->Processors, summary->LiveHeapMB,
                     summary->HeapGoalMB);
}

std::string describeGC(const gcWatcher* watcher) {
  if (watcher == nullptr) return {};
  return describeGC(watcher->Summary());
}

void progressLog::add(progressSample sample) {
  std::lock_guard lock(mu_);
  // A full log keeps its earliest samples and counts the new one.
  if (samples_.size() >= kCapacity) {
    ++dropped_;
    return;
  }
  samples_.push_back(std::move(sample));
}

std::pair<std::vector<progressSample>, int64_t> progressLog::Samples() const {
  std::lock_guard lock(mu_);
  return {samples_, dropped_};
}

void progressStop::Stop() {
  // stop_ is empty in a moved-from handle, whose destructor still comes through here.
  if (stop_) stop_->Fire();
  task_.Join();
}

progressStop logScanProgress(pid_t pid, base::Clock::TimePoint start, const capture::tailWriter& tail,
                             const gcWatcher* gc, progressLog& log, std::chrono::nanoseconds interval,
                             const base::Clock& clock) {
  progressStop handle;
  handle.stop_ = std::make_shared<base::Event>();
  // The ticker starts counting here, so the first tick comes one interval after the task was started.
  auto ticker = std::make_shared<base::Ticker>(interval, clock);
  // The task shares ownership of the event and the ticker but only refers to tail, gc, log and
  // clock, so the clock too must outlive it.
  handle.task_ = base::Go("scan-progress", [pid, start, &tail, gc, &log, &clock, ticker, stop = handle.stop_] {
    // The stop request is listed first so that it wins over a tick that is due at the same moment.
    while (base::SelectFirst({stop.get(), ticker.get()}) != 0) {
      ticker->Next();
      tick(pid, start, tail, gc, log, clock);
    }
  });
  return handle;
}

}  // namespace orv::scanner::observe
