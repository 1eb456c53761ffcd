#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/task.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/observe/watchers.h"

namespace orv::scanner::observe {

// Figures of one process at one moment. The has* flags say which figures could be read; they are not
// written to the report.
struct processSample {
  double CPUSeconds = 0;  // user plus system time, one decimal
  uint64_t RSSMB = 0;     // resident set size in MiB, rounded down
  uint64_t ReadMB = 0;    // bytes returned by read calls (rchar) in MiB, rounded down
  uint64_t ReadOps = 0;   // read calls (syscr)
  bool hasCPU = false;
  bool hasMemory = false;
  bool hasIO = false;
};

// One progress tick. The process figures are part of the sample itself, as in the report.
struct progressSample : processSample {
  double ElapsedSeconds = 0;  // since the attempt started, one decimal
  std::optional<gcSummary> GC;
  std::string Task;  // the last line of scan output; empty when there is none
};

// The figures of the one process with that id (not its children), each read on its own: a figure that
// cannot be read stays 0 with its flag false. A process that is gone gives all zeros. Any thread.
processSample sampleProcess(pid_t pid);

// " (cpu 25m13s, rss 812MiB, read 301MiB in 4096 ops)" with the figures that were measured; "" for none.
std::string describe(const processSample& s);

// "12 cycles, 3% of the run so far across 4 processors, live heap 20MiB against a 41MiB goal", or ""
// when the watcher is absent or saw no collector line. Any thread.
std::string describeGC(const gcWatcher* watcher);
std::string describeGC(const std::optional<gcSummary>& summary);

// The samples of one attempt, at most kCapacity; later ones are counted as dropped. Any thread.
class progressLog {
 public:
  static constexpr size_t kCapacity = 1024;

  void add(progressSample sample);
  // A copy of the samples, in time order, and how many found the log full.
  std::pair<std::vector<progressSample>, int64_t> Samples() const;

 private:
  mutable std::mutex mu_;
  std::vector<progressSample> samples_;
  int64_t dropped_ = 0;
};

// The running progress task. Stop (also run by the destructor) asks the task to end and returns only
// after it has ended, a tick in hand being finished first; owner thread only.
class progressStop {
 public:
  progressStop(progressStop&&) = default;
  progressStop& operator=(progressStop&&) = delete;
  ~progressStop() { Stop(); }
  void Stop();
  void operator()() { Stop(); }

 private:
  friend progressStop logScanProgress(pid_t, base::Clock::TimePoint, const capture::tailWriter&,
                                      const gcWatcher*, progressLog&, std::chrono::nanoseconds,
                                      const base::Clock&);
  progressStop() = default;
  std::shared_ptr<base::Event> stop_;
  base::Task task_;
};

// Starts the progress task: every interval, the first one interval from now, it samples the child, logs
// "Scan still running after ..." with the figures, the collector's state and the last line of output,
// and adds the sample to the log. start is the attempt's start on the same clock. The tail, the watcher
// and the log must outlive the returned stop handle.
progressStop logScanProgress(pid_t pid, base::Clock::TimePoint start, const capture::tailWriter& tail,
                             const gcWatcher* gc, progressLog& log, std::chrono::nanoseconds interval,
                             const base::Clock& clock = base::RealClock());

}  // namespace orv::scanner::observe
