/*
 * Tests for the report, from the form of its start times up to what lands on disk. LocalZone pins
 * the host's time zone, since start times are written in local time; a full report is then
 * compared character for character with its expected JSON. Further tests check that records keep
 * their number and address, that save rewrites the file and only logs failures, and that conclude
 * stores and logs the diagnosis. Tests that look at the log create a LogCapture before the code
 * under test runs.
 */
#include "scanner/observe/scan_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "base/logger.h"
#include "testing/temp_dir.h"

namespace orv::scanner::observe {
namespace {

using namespace std::chrono;

// Local time is the host's; these tests pin it with a POSIX zone string (no zone database needed).
class LocalZone {
 public:
  // TZ belongs to the whole process, so the zone set here holds for all code running while the
  // object lives.
  explicit LocalZone(const char* tz) {
    // Copied into a string because the pointer from getenv need not survive the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ by itself; tzset makes the new value take effect.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // Unset and empty are different settings of TZ, so a variable that was missing is removed
      // again.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr sys_seconds kMarch7 = sys_seconds(seconds(1741352709));  // 2025-03-07 13:05:09 UTC

TEST(StartedAt, Rfc3339InLocalTimeWithTrimmedNanoseconds) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string_view want;
  };
  // In a POSIX zone string the offset counts westwards: CET-1 is one hour ahead of UTC, and
  // XYZ+3:30 turns 13:05:09 into 09:35:09. The last row lies 0.75 seconds before 1970, where the
  // fraction must still count forward from 23:59:59.
  for (const Case& c : std::initializer_list<Case>{
           {"CET-1", kMarch7 + 500ms, "2025-03-07T14:05:09.5+01:00"},
           {"UTC0", kMarch7, "2025-03-07T13:05:09Z"},
           {"UTC0", kMarch7 + nanoseconds(123456789), "2025-03-07T13:05:09.123456789Z"},
           {"UTC0", kMarch7 + nanoseconds(1000), "2025-03-07T13:05:09.000001Z"},
           {"XYZ+3:30", kMarch7 + 10ms, "2025-03-07T09:35:09.01-03:30"},
           {"IST-5:30", kMarch7, "2025-03-07T18:35:09+05:30"},
           {"UTC0", sys_seconds(seconds(-1)) + 250ms, "1969-12-31T23:59:59.25Z"}}) {
    LocalZone zone(c.tz);
    auto got = formatStartedAt(c.t);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// The whole file, as the cloud's tooling reads it: key order, null against [], left-out keys, escaping,
// numbers.
TEST(ScanReport, FileFormat) {
  LocalZone zone("CET-1");
  auto report = newScanReport("", "web<1>&", 240, true, {"./proc/**", "./opt/orvane-scanner-1.5.3/**"});
  attemptReport& first = report->begin(kMarch7, true, std::nullopt);
  first.Error = "failed to build the scan command: taskset not found in PATH";
  // The record has no figures to judge, so Diagnosis stays empty and the first attempt has no
  // diagnosis key.
  first.conclude();

  attemptReport& second =
      report->begin(kMarch7 + 1500ms, false, std::vector<std::string>{"taskset", "-c", "0,1", "x\"y\\z"});
  second.ElapsedSeconds = 1500;
  second.TimedOut = true;
  second.Error = "scan timed out after 25m0s: context deadline exceeded";
  second.SbomPath = "/r/sbom-1.json";
  second.SbomSizeBytes = 123456;
  second.Tasks = {{"alpha", "2m3.05s", 123.1}, {"beta", "1.24s", 1.2}};
  second.TasksDropped = 2;
  second.DirectoryTimings = {{"/srv/a<b", 600, 3}, {"/bad\xff\u2028", 0.1, 1}};
  second.UnmeasuredFiles = 7;
  second.LastDirectory = "/srv/a<b";
  second.IndexingSeconds = 95.3;
  second.CatalogingSeconds = 1404.7;
  second.GC = gcSummary{12, 3, 4, 20, 41};
  progressSample withAll;
  withAll.ElapsedSeconds = 600;
  withAll.CPUSeconds = 12.3;
  withAll.RSSMB = 812;
  withAll.ReadMB = 301;
  withAll.ReadOps = 4096;
  withAll.hasCPU = withAll.hasMemory = withAll.hasIO = true;
  // A percent of 0 inside a collector object is written, though zero process figures are left out.
  withAll.GC = gcSummary{1, 0, 2, 3, 4};
  withAll.Task = "step & more";
  // ReadMB and ReadOps stay 0, which is what drops their keys; the flag itself is not looked at by
  // the encoder.
  progressSample ioUnreadable;
  ioUnreadable.ElapsedSeconds = 1200.1;
  ioUnreadable.CPUSeconds = 0.1;
  ioUnreadable.RSSMB = 9;
  ioUnreadable.hasCPU = ioUnreadable.hasMemory = true;
  second.Progress = {withAll, ioUnreadable};
  second.ProgressDropped = 1;
  second.Diagnosis = {"one", "two"};

  auto text = encodeScanReport(*report);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, R"({
  "scanner_version": "1.5.3",
  "hostname": "web\u003c1\u003e\u0026",
  "os": "linux",
  "timeout_minutes": 240,
  "debug": true,
  "excludes": [
    "./proc/**",
    "./opt/orvane-scanner-1.5.3/**"
  ],
  "attempts": [
    {
      "attempt": 1,
      "started_at": "2025-03-07T14:05:09+01:00",
      "elapsed_seconds": 0,
      "timeout_minutes": 240,
      "timed_out": false,
      "debug": true,
      "command": null,
      "error": "failed to build the scan command: taskset not found in PATH",
      "tasks": []
    },
    {
      "attempt": 2,
      "started_at": "2025-03-07T14:05:10.5+01:00",
      "elapsed_seconds": 1500,
      "timeout_minutes": 240,
      "timed_out": true,
      "debug": false,
      "command": [
        "taskset",
        "-c",
        "0,1",
        "x\"y\\z"
      ],
      "error": "scan timed out after 25m0s: context deadline exceeded",
      "sbom_path": "/r/sbom-1.json",
      "sbom_size_bytes": 123456,
      "tasks": [
        {
          "task": "alpha",
          "elapsed": "2m3.05s",
          "seconds": 123.1
        },
        {
          "task": "beta",
          "elapsed": "1.24s",
          "seconds": 1.2
        }
      ],
      "tasks_dropped": 2,
      "directory_timings": [
        {
          "directory": "/srv/a\u003cb",
          "seconds": 600,
          "files": 3
        },
        {
          "directory": "/bad\ufffd\u2028",
          "seconds": 0.1,
          "files": 1
        }
      ],
      "unmeasured_files": 7,
      "last_directory": "/srv/a\u003cb",
      "indexing_seconds": 95.3,
      "cataloging_seconds": 1404.7,
      "gc": {
        "cycles": 12,
        "percent": 3,
        "processors": 4,
        "live_heap_mb": 20,
        "heap_goal_mb": 41
      },
      "progress": [
        {
          "elapsed_seconds": 600,
          "cpu_seconds": 12.3,
          "rss_mb": 812,
          "read_mb": 301,
          "read_ops": 4096,
          "gc": {
            "cycles": 1,
            "percent": 0,
            "processors": 2,
            "live_heap_mb": 3,
            "heap_goal_mb": 4
          },
          "task": "step \u0026 more"
        },
        {
          "elapsed_seconds": 1200.1,
          "cpu_seconds": 0.1,
          "rss_mb": 9
        }
      ],
      "progress_dropped": 1,
      "diagnosis": [
        "one",
        "two"
      ]
    }
  ]
}
)");
}

TEST(ScanReport, BeginNumbersAttemptsAndKeepsRecordsInPlace) {
  auto report = newScanReport("", "h", 30, false, {});
  EXPECT_TRUE(report->Attempts.empty());
  EXPECT_EQ(report->ScannerVersion, "1.5.3");
  EXPECT_EQ(report->OS, "linux");
  attemptReport& first = report->begin(kMarch7, false, std::nullopt);
  // If the vector held records by value, this second begin could move the first one and leave its
  // reference dangling.
  attemptReport& second = report->begin(kMarch7, true, std::vector<std::string>{"taskset"});
  first.ElapsedSeconds = 3;  // the first record is still where it was
  EXPECT_EQ(report->Attempts[0]->ElapsedSeconds, 3);
  EXPECT_EQ(first.Attempt, 1);
  EXPECT_EQ(second.Attempt, 2);
  EXPECT_EQ(second.TimeoutMinutes, 30);
  EXPECT_TRUE(second.Debug);
  EXPECT_FALSE(first.Command.has_value());
  EXPECT_TRUE(first.Tasks.empty());
}

class SaveTest : public ::testing::Test {
 protected:
  // Declared before dir_, which is initialised from it.
  testing::TempDir tmp_{"orv-report"};
  const std::string dir_ = tmp_.String();
};

TEST_F(SaveTest, WritesTheWholeFileEachTime) {
  std::string path = dir_ + "/orvane-scanner-2025-03-07-14-05-09-report.json";
  auto report = newScanReport(path, "h", 30, false, {"./x"});
  report->begin(kMarch7, false, std::nullopt);
  report->save();
  auto read = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string once = read();
  ASSERT_FALSE(once.empty());
  EXPECT_EQ(once, *encodeScanReport(*report));
  EXPECT_EQ(once.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  report->begin(kMarch7, false, std::nullopt);
  report->save();
  std::string twice = read();
  EXPECT_NE(twice.find("\"attempt\": 2"), std::string::npos);
  // Equality with the whole encoding shows that the second save replaced the first text instead of
  // appending to it.
  EXPECT_EQ(twice, *encodeScanReport(*report));
}

TEST_F(SaveTest, FailuresAreLoggedAndNothingElse) {
  base::LogCapture logs;
  auto noPath = newScanReport("", "h", 30, false, {});
  noPath->save();  // nothing to do

  // The parent directory does not exist and save does not create it, so writing the file fails.
  std::string path = dir_ + "/missing/report.json";
  auto unwritable = newScanReport(path, "h", 30, false, {});
  unwritable->begin(kMarch7, false, std::nullopt);
  unwritable->save();
  EXPECT_TRUE(logs.Contains("Failed to write the scan report to " + path + ": "));
  EXPECT_FALSE(std::filesystem::exists(path));

  auto notANumber = newScanReport(dir_ + "/nan.json", "h", 30, false, {});
  // JSON has no NaN, so this one fails in the encoding, before a file is opened.
  notANumber->begin(kMarch7, false, std::nullopt).ElapsedSeconds = std::numeric_limits<double>::quiet_NaN();
  notANumber->save();
  EXPECT_TRUE(logs.Contains("Failed to build the scan report: "));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nan.json"));
}

TEST(Conclude, NothingToSayLeavesDiagnosisEmpty) {
  base::LogCapture logs;
  auto report = newScanReport("", "h", 30, false, {});
  attemptReport& a = report->begin(kMarch7, false, std::nullopt);
  a.Error = "scan failed after 1s: exit status 3";  // a failed attempt without figures: no rule speaks
  a.conclude();
  EXPECT_TRUE(a.Diagnosis.empty());
  // An empty diagnosis must not leave a bare heading in the log.
  EXPECT_FALSE(logs.Contains("What this scan spent its time on"));
}

TEST(Conclude, LogsTheHeadingAndOneLinePerSentence) {
  base::LogCapture logs;
  auto report = newScanReport("", "h", 240, false, {});
  attemptReport& a = report->begin(kMarch7, false, std::nullopt);
  // 1200 seconds is the 20m0s and 120 seconds the 2m0s of the expected text; the 240 minutes reach
  // the record through begin.
  a.ElapsedSeconds = 1200;
  a.DirectoryTimings = {{"/usr/lib", 120, 10}};
  a.conclude();
  ASSERT_EQ(a.Diagnosis.size(), 2u);
  // Heading and sentences are sought as one string with its line breaks, matching the single log
  // call in conclude.
  EXPECT_TRUE(logs.Contains(
      "What this scan spent its time on:\n"
      "- Most of the reading was under /usr/lib at 2m0s over 10 files. These are the candidates for the exclude "
      "list.\n"
      "- Expect about 20m0s on this host, comfortably inside its 240 minute timeout."));
}

}  // namespace
}  // namespace orv::scanner::observe
