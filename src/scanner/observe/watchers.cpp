/*
 * Turns a child process's output, arriving in arbitrary chunks, into two sets of figures: finished
 * tasks with their durations, and the latest garbage collector numbers. Write in both classes
 * locks mu_ and feeds splitter_, which passes lines holding a marker to record, where regular
 * expressions pull out the fields. The splitter keeps state between calls, so chunks have to
 * arrive in order. Readers take the same mutex and return copies, so a caller never holds a
 * reference into guarded state.
 */
#include "scanner/observe/watchers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "base/duration.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/capture/text.h"

namespace orv::scanner::observe {
namespace {

// The word boundary keeps subtask=x from matching. The capture stops at a quote or whitespace, so
// task="a b" yields a.
const re2::RE2& taskNamePattern() {
  static const re2::RE2 p(R"re(\btask="?([^"\s]+))re", capture::LatinOptions());
  return p;
}

const re2::RE2& taskDurationPattern() {
  static const re2::RE2 p(R"re(\belapsed="?([^"\s]+))re", capture::LatinOptions());
  return p;
}

const re2::RE2& heapSizesPattern() {
  static const re2::RE2 p(R"(\d+->\d+->(\d+) MB, (\d+) MB goal)", capture::LatinOptions());
  return p;
}

const re2::RE2& processorsPattern() {
  static const re2::RE2 p(R"((\d+) P\s*$)", capture::LatinOptions());
  return p;
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

}  // namespace

taskWatcher::taskWatcher(ElapsedClock since) : since_(std::move(since)) {}

std::unique_ptr<taskWatcher> newTaskWatcher(std::chrono::steady_clock::time_point start) {
  return std::make_unique<taskWatcher>(SinceStart(start));
}

capture::WriteResult taskWatcher::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // record ignores every line without the marker, so only those lines are looked at.
  static const capture::substringFinder marker("task completed");
  splitter_.splitMatching(chunk, marker, [this](std::string_view line) { record(line); });
  return {chunk.size(), std::nullopt};
}

// Runs with mu_ already held by Write, so it must not lock again: std::mutex is not recursive.
void taskWatcher::record(std::string_view line) {
  if (line.find("task completed") == std::string_view::npos) return;
  // A full list ends the work here, so later lines neither add a timing nor move the cataloging
  // start.
  if (tasks_.size() >= kMaxTasks) {
    ++dropped_;
    return;
  }
  std::string_view name = firstSubmatch(taskNamePattern(), line);
  std::string_view elapsed = firstSubmatch(taskDurationPattern(), line);
  if (name.empty() || elapsed.empty()) return;
  taskTiming t{boundedText(name, kMaxText), boundedText(elapsed, kMaxText), 0};
  if (auto d = parseDuration(elapsed)) {
    t.Seconds = base::RoundTenth(toSeconds(*d));
    noteStart(*d);
  }
  tasks_.push_back(std::move(t));
}

// Treats the moment the line is read as the task's end: at 200s on the clock, a duration of 150s
// gives a start of 50s.
void taskWatcher::noteStart(std::chrono::nanoseconds d) {
  if (!since_) return;
  std::chrono::nanoseconds now = since_();
  // A negative duration would move the start past now; saturate rather than overflow.
  std::chrono::nanoseconds s =
      d.count() < 0 && now.count() > INT64_MAX + d.count() ? std::chrono::nanoseconds::max() : now - d;
  if (s.count() < 0) s = std::chrono::nanoseconds(0);
  // The flag is needed because catalogingAt_ begins at 0, and no clamped start could be below
  // that.
  if (!started_ || s < catalogingAt_) {
    catalogingAt_ = s;
    started_ = true;
  }
}

std::pair<std::chrono::nanoseconds, bool> taskWatcher::CatalogingStart() const {
  std::lock_guard lock(mu_);
  return {catalogingAt_, started_};
}

std::pair<std::vector<taskTiming>, int64_t> taskWatcher::Timings() const {
  std::vector<taskTiming> out;
  int64_t dropped;
  {
    // Only the copy is made under the lock, so sorting does not hold up Write.
    std::lock_guard lock(mu_);
    out = tasks_;
    dropped = dropped_;
  }
  std::stable_sort(out.begin(), out.end(), [](const taskTiming& a, const taskTiming& b) {
    if (a.Seconds != b.Seconds) return a.Seconds > b.Seconds;
    return a.Task < b.Task;
  });
  return {std::move(out), dropped};
}

capture::WriteResult gcWatcher::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // A collector line begins with "gc ", so a line without that text anywhere is not one.
  static const capture::substringFinder marker("gc ");
  splitter_.splitMatching(chunk, marker, [this](std::string_view line) { record(line); });
  return {chunk.size(), std::nullopt};
}

void gcWatcher::record(std::string_view line) {
  if (!line.starts_with("gc ")) return;
  re2::StringPiece cycles, percent;
  if (!re2::RE2::PartialMatch(line, capture::CollectorLinePattern(), &cycles, &percent)) return;
  measured_ = true;
  // A number too large for int64_t becomes 0 here instead of keeping the previous figure.
  summary_.Cycles = wholeNumber(view(cycles));
  summary_.Percent = wholeNumber(view(percent));
  re2::StringPiece live, goal;
  if (re2::RE2::PartialMatch(line, heapSizesPattern(), &live, &goal)) {
    summary_.LiveHeapMB = wholeNumber(view(live));
    summary_.HeapGoalMB = wholeNumber(view(goal));
  }
  re2::StringPiece procs;
  if (re2::RE2::PartialMatch(line, processorsPattern(), &procs))
    summary_.Processors = wholeNumber(view(procs));
}

std::optional<gcSummary> gcWatcher::Summary() const {
  std::lock_guard lock(mu_);
  if (!measured_) return std::nullopt;
  return summary_;
}

}  // namespace orv::scanner::observe
