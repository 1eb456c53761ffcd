/*
 * Collects what each scan attempt found and writes it as one JSON file. newScanReport takes the
 * run's settings, begin appends a record for the caller to fill, conclude adds the diagnosis to a
 * filled record, and save encodes the whole report again and replaces the file. Encoding builds a
 * Boost.JSON tree with one object per attempt. A start time that cannot be formatted or a value
 * that cannot be written fails the whole encoding, which save logs before it returns.
 */
#include "scanner/observe/scan_report.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <ctime>

#include "base/files.h"
#include "json/json.h"
#include "base/logger.h"
#include "scanner/observe/diagnosis.h"

namespace orv::scanner::observe {
namespace {

namespace bjson = boost::json;

bjson::value stringList(const std::vector<std::string>& items) {
  bjson::array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

bjson::value gcObject(const gcSummary& gc) {
  bjson::object out;
  out.emplace("cycles", gc.Cycles);
  out.emplace("percent", gc.Percent);
  out.emplace("processors", gc.Processors);
  out.emplace("live_heap_mb", gc.LiveHeapMB);
  out.emplace("heap_goal_mb", gc.HeapGoalMB);
  return out;
}

bjson::value sampleObject(const progressSample& s) {
  bjson::object out;
  out.emplace("elapsed_seconds", s.ElapsedSeconds);
  // The process figures are written as the sample's own keys, each left out when 0, measured or not.
  if (s.CPUSeconds != 0) out.emplace("cpu_seconds", s.CPUSeconds);
  if (s.RSSMB != 0) out.emplace("rss_mb", s.RSSMB);
  if (s.ReadMB != 0) out.emplace("read_mb", s.ReadMB);
  if (s.ReadOps != 0) out.emplace("read_ops", s.ReadOps);
  if (s.GC) out.emplace("gc", gcObject(*s.GC));
  if (!s.Task.empty()) out.emplace("task", s.Task);
  return out;
}

base::Result<bjson::value> attemptObject(const attemptReport& a) {
  auto startedAt = formatStartedAt(a.StartedAt);
  if (!startedAt) return base::Fail(startedAt.error());
  // Boost.JSON keeps keys in the order they were added, so moving these calls changes the layout
  // of the file.
  bjson::object out;
  out.emplace("attempt", a.Attempt);
  out.emplace("started_at", *startedAt);
  out.emplace("elapsed_seconds", a.ElapsedSeconds);
  out.emplace("timeout_minutes", a.TimeoutMinutes);
  out.emplace("timed_out", a.TimedOut);
  out.emplace("debug", a.Debug);
  // An absent command is written as null, while a present but empty one would be [].
  out.emplace("command", a.Command ? stringList(*a.Command) : bjson::value(nullptr));
  // Keys guarded like this are left out when the field still holds its empty or zero default, so a
  // reader of the file cannot tell 0 from not set.
  if (!a.Error.empty()) out.emplace("error", a.Error);
  if (!a.SbomPath.empty()) out.emplace("sbom_path", a.SbomPath);
  if (a.SbomSizeBytes != 0) out.emplace("sbom_size_bytes", a.SbomSizeBytes);
  bjson::array tasks;
  for (const taskTiming& t : a.Tasks) {
    bjson::object task;
    task.emplace("task", t.Task);
    task.emplace("elapsed", t.Elapsed);
    task.emplace("seconds", t.Seconds);
    tasks.emplace_back(std::move(task));
  }
  out.emplace("tasks", std::move(tasks));
  if (a.TasksDropped != 0) out.emplace("tasks_dropped", a.TasksDropped);
  // Unlike tasks, this key is missing rather than [] when there are no entries.
  if (!a.DirectoryTimings.empty()) {
    bjson::array dirs;
    for (const directoryTiming& d : a.DirectoryTimings) {
      bjson::object dir;
      dir.emplace("directory", d.Directory);
      dir.emplace("seconds", d.Seconds);
      dir.emplace("files", d.Files);
      dirs.emplace_back(std::move(dir));
    }
    out.emplace("directory_timings", std::move(dirs));
  }
  if (a.UnmeasuredFiles != 0) out.emplace("unmeasured_files", a.UnmeasuredFiles);
  if (!a.LastDirectory.empty()) out.emplace("last_directory", a.LastDirectory);
  if (a.IndexingSeconds != 0) out.emplace("indexing_seconds", a.IndexingSeconds);
  if (a.CatalogingSeconds != 0) out.emplace("cataloging_seconds", a.CatalogingSeconds);
  if (a.GC) out.emplace("gc", gcObject(*a.GC));
  if (!a.Progress.empty()) {
    bjson::array samples;
    for (const progressSample& s : a.Progress) samples.emplace_back(sampleObject(s));
    out.emplace("progress", std::move(samples));
  }
  if (a.ProgressDropped != 0) out.emplace("progress_dropped", a.ProgressDropped);
  if (!a.Diagnosis.empty()) out.emplace("diagnosis", stringList(a.Diagnosis));
  return bjson::value(std::move(out));
}

}  // namespace

void attemptReport::conclude() {
  // diagnose reads the record as it stands, so the figures have to be filled in first; an earlier
  // Diagnosis is replaced.
  Diagnosis = diagnose(*this);
  if (Diagnosis.empty()) return;
  std::string text = "What this scan spent its time on:";
  for (const std::string& sentence : Diagnosis) {
    text += "\n- ";
    text += sentence;
  }
  // One call for the whole text keeps the heading and its sentences together in the log.
  base::LogLine(text);
}

attemptReport& scanReport::begin(std::chrono::system_clock::time_point startedAt, bool debug,
                                 std::optional<std::vector<std::string>> command) {
  auto attempt = std::make_unique<attemptReport>();
  attempt->Attempt = static_cast<int64_t>(Attempts.size()) + 1;
  attempt->StartedAt = startedAt;
  // Copied now: a later change of the report's timeout does not reach this record.
  attempt->TimeoutMinutes = TimeoutMinutes;
  attempt->Debug = debug;
  attempt->Command = std::move(command);
  // Growing the vector moves the pointers and not the records, so references from earlier calls
  // stay valid.
  Attempts.push_back(std::move(attempt));
  return *Attempts.back();
}

std::unique_ptr<scanReport> newScanReport(std::string path, std::string hostname, int64_t timeoutMinutes,
                                          bool debug, std::vector<std::string> excludes) {
  auto report = std::make_unique<scanReport>();
  report->path = std::move(path);
  report->Hostname = std::move(hostname);
  report->TimeoutMinutes = timeoutMinutes;
  report->Debug = debug;
  report->Excludes = std::move(excludes);
  return report;
}

base::Result<std::string> encodeScanReport(const scanReport& report) {
  bjson::object root;
  root.emplace("scanner_version", report.ScannerVersion);
  root.emplace("hostname", report.Hostname);
  root.emplace("os", report.OS);
  root.emplace("timeout_minutes", report.TimeoutMinutes);
  root.emplace("debug", report.Debug);
  root.emplace("excludes", stringList(report.Excludes));
  bjson::array attempts;
  for (const auto& attempt : report.Attempts) {
    auto value = attemptObject(*attempt);
    if (!value) return base::Fail(value.error());
    attempts.emplace_back(std::move(*value));
  }
  root.emplace("attempts", std::move(attempts));
  // A figure JSON cannot hold, such as NaN, passes unnoticed into the tree and fails here.
  auto text = json::WriteIndented(root);
  if (!text) return base::Fail(text.error());
  *text += '\n';
  return text;
}

void scanReport::save() const {
  if (path.empty()) return;
  // The text is complete before the file is touched, so a failed encoding leaves an earlier report
  // on disk as it was.
  auto bytes = encodeScanReport(*this);
  if (!bytes) {
    base::Logf("Failed to build the scan report: {}", bytes.error().Text());
    return;
  }
  if (auto written = base::WriteFile(path, *bytes); !written) {
    base::Logf("Failed to write the scan report to {}: {}", path, written.error().Text());
  }
}

base::Result<std::string> formatStartedAt(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rather than a plain cast keeps the remainder non-negative before 1970: -0.75 s becomes
  // second -1 with 250'000'000 ns left, which prints in UTC as 23:59:59.25.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t whole = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&whole, &tm) == nullptr) return base::Fail("failed to convert the start time to local time");
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 1000 ns is padded to 000001000 and trimmed to 000001; the padding holds the leading zeros
    // that give the digits their place.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    long minutes = offset / 60;
    char sign = '+';
    // The sign is split off first, as / and % would both give negative parts: an offset of -12600
    // seconds is -210 minutes, then 210, printed as -03:30.
    if (minutes < 0) {
      sign = '-';
      minutes = -minutes;
    }
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace orv::scanner::observe
