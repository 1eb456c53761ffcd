/*
 * Checks the diagnosis rules by their exact wording. A table of cases each adjusts a fresh base
 * report, runs it through diagnose and compares the complete list of sentences, so a missing,
 * extra or reordered sentence fails as surely as a changed word. A second test calls the helpers
 * for durations, word lists, timeouts and read rates directly, mostly at their edges. The small
 * builders at the top keep the cases down to the fields that matter.
 */
#include "scanner/observe/diagnosis.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scanner/observe/scan_report.h"

namespace orv::scanner::observe {
namespace {

// Passing false for hasIO makes a sample that readRates cannot use, whatever its read count says.
progressSample ioSample(double elapsed, uint64_t readOps, bool hasIO = true) {
  progressSample s;
  s.ElapsedSeconds = elapsed;
  s.ReadOps = readOps;
  s.hasIO = hasIO;
  return s;
}

// With nothing further set, the report stands for a successful attempt without debug output, for
// which describeOutlook is the one rule that speaks.
attemptReport base(double elapsed, int64_t timeoutMinutes) {
  attemptReport a;
  a.Attempt = 1;
  a.ElapsedSeconds = elapsed;
  a.TimeoutMinutes = timeoutMinutes;
  return a;
}

// Keeps the order given, so callers must list the slowest task first, as describeCatalogers
// expects. The middle field stays empty because the rules read just the name and the seconds.
std::vector<taskTiming> tasks(std::initializer_list<std::pair<const char*, double>> list) {
  std::vector<taskTiming> out;
  for (auto [name, seconds] : list) out.push_back({name, "", seconds});
  return out;
}

// Fixed to a limit of 60 minutes, so it fits only cases with that timeout.
const std::string kDebugShortfallNoDir =
    "Nothing here points at a longer timeout. A scan that cannot get one cataloger to the end inside 60 minutes "
    "is bounded by how much disk it was pointed at, so what to change is what it is asked to look at.";

TEST(Diagnose, WorkedExamples) {
  // set changes a report already holding elapsed and timeout; want lists the sentences in rule
  // order, and an empty want means that diagnose has nothing to say.
  struct Case {
    std::string name;
    std::function<void(attemptReport&)> set;
    double elapsed;
    int64_t timeout;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"20-minute success without debug", [](attemptReport&) {}, 1200, 240,
       {"Expect about 20m0s on this host, comfortably inside its 240 minute timeout."}},
      {"6000 s against 120 minutes", [](attemptReport&) {}, 6000, 120,
       {"Expect about 1h40m0s on this host, which is close enough to its 120 minute timeout to miss on a slower "
        "day; 150 minutes would leave margin."}},
      {"6060 s against 120 minutes", [](attemptReport&) {}, 6060, 120,
       {"Expect about 1h41m0s on this host, which is close enough to its 120 minute timeout to miss on a slower "
        "day; 165 minutes would leave margin."}},
      {"exit status without figures", [](attemptReport& a) { a.Error = "scan failed after 3s: exit status 3"; },
       3, 60, {}},
      {"exit status in debug mode, no task finished",
       [](attemptReport& a) {
         // An Error without TimedOut makes the attempt a failed one, which silences the outlook
         // and also the "Not one cataloger finished" sentence that debug mode without tasks would
         // bring.
         a.Debug = true;
         a.Error = "scan failed after 3s: exit status 3";
       },
       3, 60, {}},
      {"timed out without debug",
       [](attemptReport& a) {
         // TimedOut takes precedence over the Error text: the attempt does not count as failed, so
         // the shortfall advice still appears. Without debug mode and phase times, that advice is
         // to run again in debug mode.
         a.TimedOut = true;
         a.Error = "scan timed out after 1h0m0s: context deadline exceeded";
       },
       3600, 60,
       {"The scan ran out of time after 60 minutes. Run it again in debug mode to see how much of that went on "
        "walking the filesystem and how much on cataloging, which is what decides whether the answer is a longer "
        "timeout or another exclude."}},
      {"timed out in debug mode without tasks or directories",
       [](attemptReport& a) {
         // No phase times and no tasks, so describePhases falls back to its debug sentence and
         // describeShortfall to the text that advises against a longer timeout.
         a.Debug = true;
         a.TimedOut = true;
       },
       3600, 60,
       {"Not one cataloger finished, so the whole run went either on walking the filesystem or on the first "
        "thing the scan tried to read.",
        kDebugShortfallNoDir}},
      {"timed out in debug mode with a lead directory",
       [](attemptReport& a) {
         // One directory with time affects two sentences: it is listed by describeDirectories and
         // also named at the end of the shortfall advice.
         a.Debug = true;
         a.TimedOut = true;
         a.DirectoryTimings = {{"/data/big", 120, 7}};
       },
       3600, 60,
       {"Not one cataloger finished, so the whole run went either on walking the filesystem or on the first "
        "thing the scan tried to read.",
        "Most of the reading was under /data/big at 2m0s over 7 files. These are the candidates for the exclude "
        "list.",
        "Nothing here points at a longer timeout. A scan that cannot get one cataloger to the end inside 60 "
        "minutes is bounded by how much disk it was pointed at, so what to change is what it is asked to look "
        "at, starting with /data/big."}},
      {"two tasks, the earliest starting at 95.3 s of 400",
       [](attemptReport& a) {
         // 95.3 of 400 s is 23.8%, shown as 24%, and 304.7 s rounds to 5m5s. The tasks add up to
         // 500 s, more than the cataloging phase lasted, which is why the sentence mentions
         // overlap.
         a.IndexingSeconds = 95.3;
         a.CatalogingSeconds = 304.7;
         a.Tasks = tasks({{"alpha", 300}, {"beta", 200}});
       },
       400, 60,
       {"Walking the filesystem took 1m35s, 24% of the run. Cataloging what it found took the remaining 5m5s.",
        "The slowest catalogers were alpha at 5m0s and beta at 3m20s — between them nearly all of the 8m20s "
        "this run's 2 catalogers spent working, which overlaps since several run at once.",
        "Expect about 6m40s on this host, comfortably inside its 60 minute timeout."}},
      {"tasks of 600, 300, 60 and 40 seconds",
       [](attemptReport& a) { a.Tasks = tasks({{"a", 600}, {"b", 300}, {"c", 60}, {"d", 40}}); }, 900, 60,
       {"The slowest catalogers were a at 10m0s, b at 5m0s and c at 1m0s — between them nearly all of the "
        "16m40s this run's 4 catalogers spent working, which overlaps since several run at once.",
        "Expect about 15m0s on this host, comfortably inside its 60 minute timeout."}},
      {"the slowest task reads binaries, 70% named",
       [](attemptReport& a) {
         // The times add up to 100 s. The second task holds 4%, under the 5% floor, so one name is
         // listed although three are allowed; "binary" in that name brings the extra sentence
         // about executables.
         a.Tasks = tasks({{"binary-classifier-cataloger", 70}, {"e", 4}, {"f", 4}, {"g", 4}, {"h", 4}, {"i", 4},
                          {"j", 4}, {"k", 3}, {"l", 3}});
       },
       100, 60,
       {"The slowest catalogers were binary-classifier-cataloger at 1m10s — between them 70% of the 1m40s this "
        "run's 9 catalogers spent working, which overlaps since several run at once. The slowest of those reads "
        "binaries rather than package manifests, so its cost follows how many executables the disk holds; "
        "leaving out the directories that hold them is what shortens it.",
        "Expect about 1m40s on this host, comfortably inside its 60 minute timeout."}},
      {"no cataloger above 5 percent",
       [](attemptReport& a) {
         // 25 tasks of 4 s make 100 s and leave each at 4%, so even the first misses the 5% floor
         // and no name is listed.
         for (int i = 0; i < 25; ++i) a.Tasks.push_back({"t" + std::to_string(i), "4s", 4});
       },
       100, 60,
       {"No one cataloger stands out: the 1m40s spent cataloging is spread evenly across all 25 of them.",
        "Expect about 1m40s on this host, comfortably inside its 60 minute timeout."}},
      {"directory timings of 120, 0 and 50 seconds",
       [](attemptReport& a) { a.DirectoryTimings = {{"/usr/lib", 120, 10}, {"/opt/x", 0, 3}, {"/var/y", 50, 2}}; },
       200, 60,
       {"Most of the reading was under /usr/lib at 2m0s over 10 files. These are the candidates for the exclude "
        "list.",
        "Expect about 3m20s on this host, comfortably inside its 60 minute timeout."}},
      {"live heap 950 MiB against 1000", [](attemptReport& a) { a.GC = gcSummary{40, 35, 2, 950, 1000}; }, 60, 60,
       {"Memory is the constraint: 40 collections, with a live heap of 950MiB against a 1000MiB goal. A "
        "collector whose live heap has caught its goal has no headroom and starts a cycle the moment it finishes "
        "one, which is why so little gets done. The limit has to go above what the scan genuinely holds; more "
        "time will not help.",
        "Expect about 1m0s on this host, comfortably inside its 60 minute timeout."}},
      {"live heap 949 MiB against 1000", [](attemptReport& a) { a.GC = gcSummary{40, 35, 2, 949, 1000}; }, 60, 60,
       {"Memory was not the constraint: 40 collections over 35% of the run, with a live heap of 949MiB against a "
        "1000MiB goal.",
        "Expect about 1m0s on this host, comfortably inside its 60 minute timeout."}},
      {"no collection cycles", [](attemptReport& a) { a.GC = gcSummary{}; }, 60, 60,
       {"Expect about 1m0s on this host, comfortably inside its 60 minute timeout."}},
      {"stalled before the time ran out",
       [](attemptReport& a) {
         a.TimedOut = true;
         // Each interval is 600 s long: 10000, 10000 and 100 reads give about 16.67, 16.67 and
         // 0.167 per second, so the last rate is 1% of the best.
         a.Progress = {ioSample(600, 0), ioSample(1200, 10000), ioSample(1800, 20000), ioSample(2400, 20100)};
         a.IndexingSeconds = 100;
         // Together with the 100 s of indexing this fills the 2700 s run: 100 of 2700 is 3.7%,
         // shown as 4%, and 2600 s is 43m20s.
         a.CatalogingSeconds = 2600;
       },
       2700, 45,
       {"Walking the filesystem took 1m40s, 4% of the run. Cataloging got the remaining 43m20s and did not "
        "finish.",
        "It had also stopped advancing: over its last stretch it read at 1% of the best rate it managed earlier, "
        "so by the end it was not working through the disk so much as barely moving.",
        "The scan ran out of time while cataloging. How much longer it needs cannot be read off a run that was "
        "cut short, so raise the timeout above 45 minutes and read the next report; leaving out what the slowest "
        "catalogers are reading is the other lever, and the quicker one."}},
      {"the same samples with the third lacking I/O figures",
       [](attemptReport& a) {
         a.TimedOut = true;
         // The gap spoils the two pairs around the third sample. readRates then returns nothing at
         // all, and the stall sentence is the one difference from the case before.
         a.Progress = {ioSample(600, 0), ioSample(1200, 10000), ioSample(1800, 0, false), ioSample(2400, 20100)};
         a.IndexingSeconds = 100;
         a.CatalogingSeconds = 2600;
       },
       2700, 45,
       {"Walking the filesystem took 1m40s, 4% of the run. Cataloging got the remaining 43m20s and did not "
        "finish.",
        "The scan ran out of time while cataloging. How much longer it needs cannot be read off a run that was "
        "cut short, so raise the timeout above 45 minutes and read the next report; leaving out what the slowest "
        "catalogers are reading is the other lever, and the quicker one."}},
      {"timed out while walking, with a lead directory",
       [](attemptReport& a) {
         a.TimedOut = true;
         a.Debug = true;
         // CatalogingSeconds is left unset, which is what marks the attempt as never having left
         // the walk. Both the phase and the shortfall rule test for that before they look at
         // Debug, so debug mode changes nothing here.
         a.IndexingSeconds = 60;
         // Half a second is enough to make this the lead directory, and it is rounded up to 1s in
         // the text.
         a.DirectoryTimings = {{"/mnt/share", 0.5, 1}};
       },
       60, 1,
       {"The whole run, 1m0s, went on walking the filesystem: the scan never got as far as reading its first "
        "file.",
        "Most of the reading was under /mnt/share at 1s over 1 files. These are the candidates for the exclude "
        "list.",
        "The walk itself did not finish inside 1 minutes, so no timeout is long enough while the scan is pointed "
        "at this much disk; what to change is what it is asked to look at, starting with /mnt/share."}},
      {"timed out while walking, last directory only",
       [](attemptReport& a) {
         a.TimedOut = true;
         a.IndexingSeconds = 60;
         // Used because there are no directory timings; a lead directory would be named in its
         // place.
         a.LastDirectory = "/srv/data";
       },
       60, 1,
       {"The whole run, 1m0s, went on walking the filesystem: the scan never got as far as reading its first "
        "file.",
        "The walk itself did not finish inside 1 minutes, so no timeout is long enough while the scan is pointed "
        "at this much disk; what to change is what it is asked to look at. It was under /srv/data when the time "
        "ran out."}},
      {"timed out while walking, nothing else known",
       [](attemptReport& a) {
         a.TimedOut = true;
         // With neither a lead directory nor a last directory, the sentence is simply closed with
         // a full stop.
         a.IndexingSeconds = 60;
       },
       60, 1,
       {"The whole run, 1m0s, went on walking the filesystem: the scan never got as far as reading its first "
        "file.",
        "The walk itself did not finish inside 1 minutes, so no timeout is long enough while the scan is pointed "
        "at this much disk; what to change is what it is asked to look at."}},
      {"killed 0.4 s after the walk was summarised",
       [](attemptReport& a) {
         a.TimedOut = true;
         // 59.6 of 60 s is 99.3%, shown as 99%, while the length itself rounds to 1m0s. The 0.4 s
         // of cataloging is printed as 0s but is still above zero, so the attempt counts as having
         // left the walk and gets the cataloging advice.
         a.IndexingSeconds = 59.6;
         a.CatalogingSeconds = 0.4;  // the whole-second elapsed time exceeded the walk by less than a second
       },
       60, 1,
       {"Walking the filesystem took 1m0s, 99% of the run. Cataloging got the remaining 0s and did not finish.",
        "The scan ran out of time while cataloging. How much longer it needs cannot be read off a run that was "
        "cut short, so raise the timeout above 1 minutes and read the next report; leaving out what the slowest "
        "catalogers are reading is the other lever, and the quicker one."}},
  };
  for (const Case& c : cases) {
    // Each case starts from its own report, so no setting carries over to the next one. The case
    // name is added to the failure message, since all cases share one assertion.
    attemptReport a = base(c.elapsed, c.timeout);
    c.set(a);
    EXPECT_EQ(diagnose(a), c.want) << c.name;
  }
}

// Covers the helpers at edges that the sentences above reach rarely or not at all: lists of zero
// to three words, a duration beyond the integer range, a run of no length and unusable samples.
TEST(Diagnose, SupportingOperations) {
  EXPECT_EQ(describeSeconds(95.3), "1m35s");
  EXPECT_EQ(describeSeconds(0.4), "0s");
  EXPECT_EQ(describeSeconds(3600), "1h0m0s");
  EXPECT_EQ(describeSeconds(1e300), "2562047h47m17s");  // held at the largest duration, no overflow
  EXPECT_EQ(joinWords({}), "");
  EXPECT_EQ(joinWords({"a"}), "a");
  EXPECT_EQ(joinWords({"a", "b"}), "a and b");
  EXPECT_EQ(joinWords({"a", "b", "c"}), "a, b and c");
  // 6000 s lands exactly on a 15-minute step and must not be pushed to the next; one minute more
  // in the line below must be.
  EXPECT_EQ(recommendedTimeout(6000), 150);
  EXPECT_EQ(recommendedTimeout(6060), 165);
  EXPECT_EQ(recommendedTimeout(0), 0);

  const std::vector<double> rates =
      readRates({ioSample(600, 0), ioSample(1200, 10000), ioSample(1800, 20000), ioSample(2400, 20100)});
  // An ASSERT, because the lines below index into the vector and must not run if it is shorter.
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_NEAR(rates[0], 16.67, 0.01);
  EXPECT_NEAR(rates[2], 0.167, 0.001);
  // A single sample forms no pair, so there is no rate.
  EXPECT_TRUE(readRates({ioSample(600, 0)}).empty());
  // The second pair is valid here and in the next line; the result must be empty all the same,
  // since one bad pair discards the series.
  EXPECT_TRUE(readRates({ioSample(600, 10), ioSample(1200, 5), ioSample(1800, 20)}).empty());   // backwards
  EXPECT_TRUE(readRates({ioSample(600, 10), ioSample(600, 20), ioSample(1800, 30)}).empty());   // no time passed
}

}  // namespace
}  // namespace orv::scanner::observe
