#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/capture/line_splitter.h"
#include "scanner/capture/writer.h"
#include "scanner/observe/lines.h"

namespace orv::scanner::observe {

// One task Syft reported as completed.
struct taskTiming {
  std::string Task;     // the task name as captured
  std::string Elapsed;  // the duration exactly as written
  double Seconds = 0;   // the duration in seconds to one decimal; 0 when it does not parse
};

// Collects Syft's "task completed" lines with their durations (at most kMaxTasks) and from them the
// moment cataloging began. Write takes every chunk whole and never fails; it runs on the task copying
// the child's output, while the other methods may be called from any thread.
class taskWatcher final : public capture::Writer {
 public:
  static constexpr size_t kMaxTasks = 4096;
  // A task name or duration text longer than this is cut: only absurd output has one.
  static constexpr size_t kMaxText = 1024;

  // since may be empty, and then no cataloging start is worked out.
  explicit taskWatcher(ElapsedClock since);
  capture::WriteResult Write(std::string_view chunk) override;

  // The earliest start of any completed task whose duration parsed, measured from the attempt's start,
  // and whether there was one.
  std::pair<std::chrono::nanoseconds, bool> CatalogingStart() const;

  // A copy of the timings, longest first (equal seconds by task name), and how many completed-task lines
  // found the list full.
  std::pair<std::vector<taskTiming>, int64_t> Timings() const;

 private:
  void record(std::string_view line);
  void noteStart(std::chrono::nanoseconds d);

  const ElapsedClock since_;
  mutable std::mutex mu_;
  capture::lineSplitter splitter_;
  std::vector<taskTiming> tasks_;
  int64_t dropped_ = 0;
  std::chrono::nanoseconds catalogingAt_{0};
  bool started_ = false;
};

// A task watcher whose clock gives the time elapsed since start.
std::unique_ptr<taskWatcher> newTaskWatcher(std::chrono::steady_clock::time_point start);

// Figures of the latest collector trace line of the child's runtime.
struct gcSummary {
  int64_t Cycles = 0;      // collections so far
  int64_t Percent = 0;     // share of the child's time spent collecting
  int64_t Processors = 0;  // processors the runtime used
  int64_t LiveHeapMB = 0;  // live heap after the latest collection
  int64_t HeapGoalMB = 0;  // heap goal for the next collection

  bool operator==(const gcSummary&) const = default;
};

// Follows the child runtime's collector trace lines and keeps the latest figures; a figure whose part is
// missing from a line keeps its earlier value. Thread-safety as taskWatcher.
class gcWatcher final : public capture::Writer {
 public:
  capture::WriteResult Write(std::string_view chunk) override;

  // A copy of the latest figures, or nothing when no collector line was recognised.
  std::optional<gcSummary> Summary() const;

 private:
  void record(std::string_view line);

  mutable std::mutex mu_;
  capture::lineSplitter splitter_;
  gcSummary summary_;
  bool measured_ = false;
};

}  // namespace orv::scanner::observe
