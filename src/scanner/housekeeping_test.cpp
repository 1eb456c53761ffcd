/*
 * Exercises the housekeeping functions on real temporary directories, apart from the name parser,
 * which needs only strings. The tests create small files, directories and links, call one
 * function, then compare the names left behind and the captured log lines. Exact log comparisons
 * also pin order and silence, so changing a message or the sorting shows up here. Wherever links
 * matter, a second directory outside the first holds a file that has to survive.
 */
#include "scanner/housekeeping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/logger.h"
#include "testing/temp_dir.h"

namespace orv::scanner {
namespace {
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// parent directory must exist, because ofstream does not create one.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Lists direct entries only, and returns a set so that comparisons do not depend on directory
// order.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The near misses each break one rule. The hour written as "4" makes the stamp 18 characters long
// instead of 19, while "+025" has the right length and fails the digit test.
TEST(RunStampFromName, AcceptsOnlyRunFilesWithRealDates) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  // The prefix includes the final dash, just as pruneOldRuns builds it from the stem.
  const std::string_view prefix = "orvane-scanner-";
  for (const Case& c : std::initializer_list<Case>{
           {"orvane-scanner-2025-03-07-14-05-09.log", "2025-03-07-14-05-09"},
           {"orvane-scanner-2025-03-07-14-05-09-report.json", "2025-03-07-14-05-09"},
           {"orvane-scanner-2024-02-29-00-00-00.log", "2024-02-29-00-00-00"},  // leap day
           {"orvane-scanner-2000-02-29-23-59-59.log", "2000-02-29-23-59-59"},
           {"orvane-scanner-1900-02-29-00-00-00.log", std::nullopt},  // not a leap year
           {"orvane-scanner-2025-02-29-00-00-00.log", std::nullopt},
           {"orvane-scanner-2025-04-31-00-00-00.log", std::nullopt},
           {"orvane-scanner-2025-13-07-14-05-09.log", std::nullopt},
           {"orvane-scanner-2025-00-07-14-05-09.log", std::nullopt},
           {"orvane-scanner-2025-03-00-14-05-09.log", std::nullopt},
           {"orvane-scanner-2025-03-07-24-05-09.log", std::nullopt},
           {"orvane-scanner-2025-03-07-14-60-09.log", std::nullopt},
           {"orvane-scanner-2025-03-07-14-05-60.log", std::nullopt},
           {"orvane-scanner-2025-03-07-4-05-09.log", std::nullopt},
           {"orvane-scanner-2025-03-07-14-05-09.log.1", std::nullopt},  // rotated
           {"orvane-scanner-2025-03-07-14-05-09.json", std::nullopt},
           {"orvane-scanner-2025-03-07-14-05-09-report.json.tmp", std::nullopt},
           {"other-2025-03-07-14-05-09.log", std::nullopt},
           {"orvane-scanner-+025-03-07-14-05-09.log", std::nullopt},
           {"orvane-scanner-.log", std::nullopt},
           {"reports", std::nullopt},
       })
    EXPECT_EQ(runStampFromName(c.name, prefix), c.want) << c.name;
}

// Padding the minute to two digits is needed twice over: an unpadded stamp would be too short to
// count as a run, and text order would no longer follow time.
std::string logName(int minute) { return "orvane-scanner-2025-03-07-14-" + fmt::format("{:02}", minute) + "-00.log"; }
std::string reportName(int minute) {
  return "orvane-scanner-2025-03-07-14-" + fmt::format("{:02}", minute) + "-00-report.json";
}

TEST(PruneOldRuns, KeepsTheTenNewestRunsAndLeavesOtherNamesAlone) {
  testing::TempDir dir("orv-housekeeping");
  // Minutes 0 to 10 make eleven runs, one more than the limit, so minute 0 has to go.
  for (int m = 0; m < 11; ++m) touch(dir.Path() / logName(m));
  touch(dir.Path() / reportName(0));  // oldest run: log and report
  // Minute 5 now has two files but is still one run; counting files instead would push out more
  // than the oldest run.
  touch(dir.Path() / reportName(5));
  // These names would change the result if they counted. The 13:00 stamps are older than all the
  // runs here and would be pruned, while month 13 sorts as the newest and would take a place from
  // minute 1.
  const std::vector<std::string> strangers = {
      "orvane-scanner-2025-03-07-13-00-00.log.1", "orvane-scanner-2025-03-07-13-00-00.json",
      "orvane-scanner-2025-13-07-13-00-00.log", "other-2025-03-07-13-00-00.log", "notes.txt"};
  for (const auto& s : strangers) touch(dir.Path() / s);
  // Its stamp is a real date and the oldest of all, so only the directory check keeps it out of
  // the runs.
  fs::create_directory(dir.Path() / "orvane-scanner-2020-01-01-00-00-00.log");  // looks like a run file
  fs::create_directory(dir.Path() / "reports");

  base::LogCapture logs;
  pruneOldRuns(dir.Path() / "orvane-scanner", 10);

  std::set<std::string> left = names(dir.Path());
  EXPECT_FALSE(left.contains(logName(0)));
  EXPECT_FALSE(left.contains(reportName(0)));
  for (int m = 1; m < 11; ++m) EXPECT_TRUE(left.contains(logName(m))) << m;
  EXPECT_TRUE(left.contains(reportName(5)));
  for (const auto& s : strangers) EXPECT_TRUE(left.contains(s)) << s;
  EXPECT_TRUE(left.contains("orvane-scanner-2020-01-01-00-00-00.log"));
  EXPECT_TRUE(left.contains("reports"));
  // Two files from one run: the log and the report of minute 0.
  EXPECT_THAT(logs.Lines(), ::testing::Contains("Pruned 2 file(s) from 1 run(s), keeping the most recent 10"));
}

TEST(PruneOldRuns, CountsARunWithOnlyItsLogAndLogsNothingWhenWithinTheLimit) {
  testing::TempDir dir("orv-housekeeping");
  // Exactly ten runs sit at the limit, where the function returns without logging.
  for (int m = 0; m < 10; ++m) touch(dir.Path() / logName(m));
  {
    // The inner scope ends this capture before the next one starts, so the later comparison deals
    // with the second prune alone.
    base::LogCapture logs;
    pruneOldRuns(dir.Path() / "orvane-scanner", 10);
    EXPECT_TRUE(logs.Lines().empty());
    EXPECT_EQ(names(dir.Path()).size(), 10u);
  }
  // Minute 30 is the eleventh run and the newest, which makes minute 0 the one to drop.
  touch(dir.Path() / logName(30));
  base::LogCapture logs;
  pruneOldRuns(dir.Path() / "orvane-scanner", 10);
  EXPECT_THAT(logs.Lines(), ::testing::ElementsAre("Pruned 1 file(s) from 1 run(s), keeping the most recent 10"));
  EXPECT_FALSE(names(dir.Path()).contains(logName(0)));
}

// By stamp order alone, the current run would come eleventh behind ten future runs and lose its
// files.
TEST(PruneOldRuns, TheCurrentRunIsKeptWhateverStampsTheOthersCarry) {
  // After the clock was set back, older runs carry stamps later than the current one.
  struct Case {
    const char* what;
    int futureRuns;
    int pastRuns;
    size_t wantPrunedRuns;
  };
  const std::string current = "2025-03-07-14-00-00";
  // The current run leaves nine of the ten places to the others. Ten future runs therefore lose 1,
  // twelve lose 3, and nine future plus one past lose the past one; five fit without pruning.
  for (const Case& c : std::initializer_list<Case>{
           {"ten future runs", 10, 0, 1},
           {"twelve future runs", 12, 0, 3},
           {"nine future runs and a past one", 9, 1, 1},
           {"five future runs", 5, 0, 0},
       }) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir("orv-housekeeping");
    touch(dir.Path() / ("orvane-scanner-" + current + ".log"));
    touch(dir.Path() / ("orvane-scanner-" + current + "-report.json"));
    std::vector<std::string> future, past;
    // The day starts at 1 because day 00 is not a real date, and a name with an invalid stamp
    // would not be counted as a run.
    for (int i = 0; i < c.futureRuns; ++i) future.push_back(fmt::format("orvane-scanner-2099-01-{:02}-00-00-00.log", i + 1));
    for (int i = 0; i < c.pastRuns; ++i) past.push_back(fmt::format("orvane-scanner-2001-01-{:02}-00-00-00.log", i + 1));
    for (const auto& n : future) touch(dir.Path() / n);
    for (const auto& n : past) touch(dir.Path() / n);

    base::LogCapture logs;
    pruneOldRuns(dir.Path() / "orvane-scanner", 10, current);

    // The current run has two files and the others one each, so the twelve-run case should leave 2
    // + 9 = 11 names.
    std::set<std::string> left = names(dir.Path());
    EXPECT_TRUE(left.contains("orvane-scanner-" + current + ".log"));
    EXPECT_TRUE(left.contains("orvane-scanner-" + current + "-report.json"));
    // The current run takes one place: the nine newest of the others stay.
    EXPECT_EQ(left.size(), 2 + std::min<size_t>(9, future.size() + past.size()));
    // The future names were added in rising date order, so size minus index is the rank from the
    // newest. Of twelve, index 3 has rank 9 and stays; index 2 has rank 10 and goes.
    for (size_t i = 0; i < future.size(); ++i) EXPECT_EQ(left.contains(future[i]), future.size() - i <= 9) << future[i];
    if (c.wantPrunedRuns == 0) {
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      // One number fills both places, since each pruned run consists of a single log file.
      EXPECT_THAT(logs.Lines(), ::testing::ElementsAre(fmt::format(
                                    "Pruned {0} file(s) from {0} run(s), keeping the most recent 10", c.wantPrunedRuns)));
    }
  }
}

TEST(PruneOldRuns, UnreadableDirectoryIsLoggedNotFatal) {
  base::LogCapture logs;
  pruneOldRuns("/nonexistent-orv-dir/orvane-scanner", 10);
  // This has to be an ASSERT, as the next statement indexes the first line.
  ASSERT_EQ(logs.Lines().size(), 1u);
  // Only the start is compared, which leaves the wording of the system error open.
  EXPECT_THAT(logs.Lines()[0], ::testing::StartsWith("Could not read /nonexistent-orv-dir to prune old runs: "));
}

TEST(DeleteAllFiles, RemovesFilesAndTreesButNeverFollowsLinks) {
  testing::TempDir dir("orv-housekeeping"), outside("orv-housekeeping");
  touch(outside.Path() / "keep.txt");
  fs::create_directories(dir.Path() / "sub" / "deeper");
  touch(dir.Path() / "sub" / "deeper" / "f");
  touch(dir.Path() / "a.json");
  // The link is an entry inside the directory being emptied, so it should vanish while its target
  // keeps its file.
  fs::create_directory_symlink(outside.Path(), dir.Path() / "link-to-outside");

  base::LogCapture logs;
  ASSERT_TRUE(deleteAllFiles(dir.Path()));
  EXPECT_TRUE(names(dir.Path()).empty());
  EXPECT_TRUE(fs::exists(dir.Path()));
  EXPECT_TRUE(fs::exists(outside.Path() / "keep.txt"));
  // The lines follow name order, not creation order, and the nested tree under "sub" gives one
  // line because it is removed as a whole.
  EXPECT_THAT(logs.Lines(), ::testing::ElementsAre("Deleted: " + (dir.Path() / "a.json").string(),
                                                 "Deleted: " + (dir.Path() / "link-to-outside").string(),
                                                 "Deleted: " + (dir.Path() / "sub").string()));
}

TEST(EnsureRealDirectory, ReplacesASymbolicLinkWithoutTouchingItsTarget) {
  testing::TempDir logDir("orv-housekeeping"), elsewhere("orv-housekeeping");
  touch(elsewhere.Path() / "precious");
  const fs::path reports = logDir.Path() / "reports";
  fs::create_directory_symlink(elsewhere.Path(), reports);

  base::LogCapture logs;
  ASSERT_TRUE(ensureRealDirectory(reports));
  EXPECT_FALSE(fs::is_symlink(reports));
  EXPECT_TRUE(fs::is_directory(reports));
  EXPECT_TRUE(names(reports).empty());
  // The old target still has its file, which shows that the link was removed and not the directory
  // behind it.
  EXPECT_EQ(names(elsewhere.Path()), std::set<std::string>{"precious"});
  EXPECT_THAT(logs.Lines(), ::testing::ElementsAre(reports.string() + " was a symbolic link to " +
                                                 elsewhere.Path().string() + "; replaced it with a directory"));

  // A link to nothing is replaced the same way; a real directory, missing or present, is just made sure of.
  fs::remove(reports);
  // A check that follows links would report nothing at this path; lstat still finds the link, so
  // it is replaced too.
  fs::create_symlink(logDir.Path() / "missing", reports);
  ASSERT_TRUE(ensureRealDirectory(reports));
  // is_directory follows links and would also accept a link to a directory, hence the second
  // condition.
  EXPECT_TRUE(fs::is_directory(reports) && !fs::is_symlink(reports));
  // Calling it again on the directory just made has to succeed, so callers need not check first.
  ASSERT_TRUE(ensureRealDirectory(reports));
  ASSERT_TRUE(ensureRealDirectory(logDir.Path() / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(logDir.Path() / "a" / "b"));

  touch(logDir.Path() / "file");
  // A regular file is not a link, so it is not removed; the call goes on to MkdirAll and returns
  // its failure.
  EXPECT_FALSE(ensureRealDirectory(logDir.Path() / "file"));
}

TEST(DeleteAllFiles, RefusesADirectoryThatIsASymbolicLink) {
  testing::TempDir logDir("orv-housekeeping"), elsewhere("orv-housekeeping");
  touch(elsewhere.Path() / "precious");
  fs::create_directory_symlink(elsewhere.Path(), logDir.Path() / "reports");
  base::LogCapture logs;
  auto r = deleteAllFiles(logDir.Path() / "reports");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("is a symbolic link"));
  EXPECT_EQ(names(elsewhere.Path()), std::set<std::string>{"precious"});
  // An empty log shows that the refusal came before any entry was deleted.
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(DeleteAllFiles, FailsOnAMissingDirectoryAndNamesTheEntryItCannotRemove) {
  auto missing = deleteAllFiles("/nonexistent-orv-dir");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::HasSubstr("/nonexistent-orv-dir"));

  // Root is not held back by the permission bits used below. The missing-directory check stands
  // above this line so that it runs for root as well.
  if (geteuid() == 0) GTEST_SKIP() << "root removes read-only entries";
  testing::TempDir dir("orv-housekeeping");
  fs::create_directory(dir.Path() / "locked");
  touch(dir.Path() / "locked" / "f");
  // Without write permission on "locked", its file cannot be unlinked, though the directory can
  // still be listed and entered.
  fs::permissions(dir.Path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = deleteAllFiles(dir.Path());
  // Permissions are restored before the assertions, because a failed ASSERT_FALSE returns at once
  // and would leave the tree locked.
  fs::permissions(dir.Path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  // The message names the direct entry "locked" and not the file inside it, since deletion works
  // on whole entries.
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to delete " + (dir.Path() / "locked").string() + ": "));
}

}  // namespace
}  // namespace orv::scanner
