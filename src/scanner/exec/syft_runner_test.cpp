/*
 * Drives RunSyft from start to finish with real child processes, putting a small shell script
 * where the wrapped Syft command would run. A test passes its script to the fixture's run, which
 * hands RunSyft a ScriptStarter; the script's output, exit status, files and timing then show up
 * in the returned path or error, the newest attempt record, the captured log and the saved report.
 * Runs within one test share the report and the scratch directory, so attempt numbers go up and
 * SBOM files stay behind.
 */
#include "scanner/exec/syft_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/logger.h"
#include "scanner/exec/fake_host.h"
#include "testing/temp_dir.h"

namespace orv::scanner::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs a shell script in place of the wrapped Syft command, with the command's environment, streams and
// process group; the script gets the SBOM path as $1 and a scratch directory as $2.
class ScriptStarter final : public base::ChildStarter {
 public:
  ScriptStarter(std::string script, std::string scratch) : script_(std::move(script)), scratch_(std::move(scratch)) {}

  // Keeps a copy of the command as RunSyft built it, then replaces just Path and Args in a second
  // copy. Env, streams and NewProcessGroup thus reach the real process unchanged, which is what
  // lets the tests observe the environment, the output pipe and the group kill.
  base::Result<std::unique_ptr<base::Child>> Start(const base::Command& cmd) override {
    commands.push_back(cmd);
    // Refuses after recording, so a test can still inspect the command that was not started.
    if (refuse) return base::Fail(base::Error("exec: \"systemd-run\": executable file not found in $PATH"));
    std::string sbom;
    // The SBOM path is known only from the argument vector, as its name holds the current time; 10
    // is the length of "syft-json=".
    for (const std::string& a : cmd.Args)
      if (a.starts_with("syft-json=")) sbom = a.substr(10);
    base::Command c = cmd;
    c.Path = "/bin/sh";
    // With sh -c, the word after the script becomes $0, so "syft" fills that place and the SBOM
    // path arrives as $1.
    c.Args = {"/bin/sh", "-c", script_, "syft", sbom, scratch_};
    return real_.Start(c);
  }

  std::vector<base::Command> commands;
  bool refuse = false;

 private:
  std::string script_;
  std::string scratch_;
  base::ProcessStarter real_;
};

class RunSyftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token must not reach the child and the inherited GOMEMLIMIT must be replaced; the
    // success test checks both.
    host_.env = {"PATH=/usr/bin:/bin", "ORVANE_TOKEN=secret", "GOMEMLIMIT=4GiB"};
    config_.TimeoutInMin = 60;
    config_.Exclude = {"./proc/**", "/mnt"};
    report_ = observe::newScanReport(dir_ + "/report.json", "host", 60, false, config_.Exclude);
  }
  // Debug and diagnostics are switched on together by the one flag. A given starter takes
  // precedence and script is then ignored; callers pass their own when they need to read its
  // recorded commands afterwards.
  base::Result<std::string> run(const std::string& script, std::chrono::nanoseconds limit = 30s, bool retry = false,
                                bool diagnostics = false, ScriptStarter* starter = nullptr) {
    ScriptStarter own(script, dir_);
    AttemptInputs in{config_, osConfig_, host_, starter ? *starter : own, dir_, limit, interval_};
    return RunSyft(retry, diagnostics, diagnostics, *report_, in);
  }

  const observe::attemptReport& last() const { return *report_->Attempts.back(); }

  // Whether a process is gone (or a zombie awaiting its new parent), waiting a little for it to go.
  static bool gone(pid_t pid) {
    // Up to 200 tries 10 ms apart, about two seconds in all.
    for (int i = 0; i < 200; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      // The program name in the stat line stands in parentheses and may itself hold spaces or
      // parentheses, so the last one is searched for. The state letter follows two characters
      // later: in "123 (sleep) Z" the parenthesis is at 10 and the Z at 12.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
      // A short poll for the kernel to deliver SIGKILL to an orphan; not a timing assumption of the code.
      struct timespec ts{0, 10'000'000};
      nanosleep(&ts, nullptr);
    }
    return false;
  }

  pid_t readPid(const std::string& name) const {
    auto text = base::ReadFile(dir_ + "/" + name);
    return text ? std::stoi(*text) : 0;
  }

  // Declared before dir_, which is initialised from it, and before report_, so the directory
  // outlives both.
  testing::TempDir tmp_{"orv-runsyft"};
  const std::string dir_ = tmp_.String();
  FakeHost host_;
  Config config_;
  OSConfig osConfig_;
  std::chrono::nanoseconds interval_ = 10min;
  std::unique_ptr<observe::scanReport> report_;
};

// 20000 bytes clears the 10240-byte minimum; zeros will do because RunSyft looks at the size and
// not the content. The trailing separator lets a test append further commands.
constexpr const char* kWriteSbom = "head -c 20000 /dev/zero > \"$1\"; ";

TEST_F(RunSyftTest, SuccessRecordsTheCommandAndTheSbom) {
  base::LogCapture logs;
  auto path = run(std::string(kWriteSbom) +
                  "echo '[0001]  INFO task completed task=alpha elapsed=0.1s'; echo 'gc 3 @0.1s 2%: x, 40->42->20 MB, "
                  "41 MB goal, 0 MB stacks, 4 P'; env > \"$2/env\"");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_THAT(*path, MatchesRegex(".*/sbom-[0-9]+\\.json"));
  const observe::attemptReport& a = last();
  EXPECT_EQ(a.Attempt, 1);
  EXPECT_EQ(a.Error, "");
  EXPECT_EQ(a.SbomPath, *path);
  EXPECT_EQ(a.SbomSizeBytes, 20000);
  EXPECT_FALSE(a.TimedOut);
  ASSERT_TRUE(a.Command.has_value());
  EXPECT_THAT(*a.Command,
              ElementsAre("taskset", "-c", "0,1", "nice", "-n", "19", "/opt/orvane-scanner-1.5.3/syft", "/", "--output",
                          "syft-json=" + *path, "--quiet", "--parallelism", "2", "--exclude", "./proc/**", "--exclude",
                          "/mnt"));
  ASSERT_EQ(a.Tasks.size(), 1u);
  EXPECT_EQ(a.Tasks[0].Task, "alpha");
  ASSERT_TRUE(a.GC.has_value());
  EXPECT_EQ(a.GC->HeapGoalMB, 41);
  EXPECT_TRUE(a.Progress.empty());  // shorter than one interval

  // The child's environment: the token withheld, the later GOMEMLIMIT in place of the inherited one.
  auto env = base::ReadFile(dir_ + "/env");
  ASSERT_TRUE(env.has_value());
  EXPECT_THAT(*env, HasSubstr("GOMEMLIMIT=1024MiB\n"));
  EXPECT_THAT(*env, Not(HasSubstr("GOMEMLIMIT=4GiB")));
  EXPECT_THAT(*env, Not(HasSubstr("ORVANE_TOKEN")));
  EXPECT_THAT(*env, HasSubstr("GODEBUG=gctrace=1\n"));

  EXPECT_TRUE(logs.Contains("SBOM will be written to: " + *path));
  EXPECT_TRUE(logs.Contains("Setting a soft memory limit for the scan to 1024MiB, sized for 2 processors"));
  EXPECT_TRUE(logs.Contains("Running scan with command: [taskset -c 0,1 nice -n 19 /opt/orvane-scanner-1.5.3/syft"));
  // Each figure comes from the echoed gc line: cycle 3, 2%, 4 P, 20 as the last of the three heap
  // sizes, and the 41 MB goal.
  EXPECT_TRUE(logs.Contains("Collector over the whole attempt: 3 cycles, 2% of the run so far across 4 processors, "
                            "live heap 20MiB against a 41MiB goal"));
  EXPECT_TRUE(logs.Contains("Scan output:\n[0001]  INFO task completed task=alpha elapsed=0.1s\ngc 3"));
  EXPECT_TRUE(logs.Contains("SBOM file created at: " + *path));

  auto saved = base::ReadFile(dir_ + "/report.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, HasSubstr("\"sbom_size_bytes\": 20000"));
}

TEST_F(RunSyftTest, OutcomesAreDecidedInOrder) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::nanoseconds limit;
    const char* error;  // a regular expression for the whole text
    bool timedOut;
  };
  // The rows overlap on purpose to show which check wins. The exit 3 and time limit scripts write
  // a large enough SBOM and still fail, because the timeout is tested first, then the exit status,
  // and the file last. The final script closes its output at once, which ends the copying task but
  // must not end the attempt: that waits for the child or the deadline.
  const std::vector<Case> cases = {
      {"too small", "head -c 9000 /dev/zero > \"$1\"", 30s,
       "SBOM file is too small \\(9000 bytes\\), expected at least 10KB", false},
      {"not created", "true", 30s, "SBOM file was not created: stat .*/sbom-[0-9]+\\.json: No such file or directory",
       false},
      {"exit status", std::string(kWriteSbom) + "exit 3", 30s, "scan failed after [0-9]+s: exit status 3", false},
      {"killed by a signal", "kill -KILL $$", 30s, "scan failed after [0-9]+s: signal: killed", false},
      {"time limit", std::string(kWriteSbom) + "exec sleep 30", 300ms,
       "scan timed out after [0-9]+s: context deadline exceeded", true},
      {"stdout closed early, still running", "exec >/dev/null 2>&1; sleep 30", 300ms,
       "scan timed out after [0-9]+s: context deadline exceeded", true},
  };
  for (const Case& c : cases) {
    // Attempts within one second share the SBOM file name; start each case without one.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with("sbom-")) std::filesystem::remove(entry.path());
    const auto began = std::chrono::steady_clock::now();
    auto path = run(c.script, c.limit);
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_THAT(path.error().Text(), MatchesRegex(c.error)) << c.name;
    EXPECT_EQ(last().Error, path.error().Text()) << c.name;
    EXPECT_EQ(last().TimedOut, c.timedOut) << c.name;
    EXPECT_EQ(last().SbomPath, "") << c.name;
    EXPECT_EQ(last().SbomSizeBytes, 0) << c.name;
    // Well below the 30-second sleeps, and also below the 10-second drain limit, so neither was
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
  }
  EXPECT_TRUE(last().Error.find("context deadline exceeded") != std::string::npos);
  ASSERT_EQ(report_->Attempts.size(), 6u);
  EXPECT_EQ(report_->Attempts.back()->Attempt, 6);
}

TEST_F(RunSyftTest, TheDeadlineKillsEveryProcessOfTheScan) {
  // A grandchild that ignores SIGTERM and keeps the output pipe open, and a child that hangs.
  auto path = run("sh -c 'trap \"\" TERM; sleep 60' & echo $! > \"$2/grandchild\"; trap '' TERM; sleep 60", 500ms);
  // Both shells ignore SIGTERM, and programs they start inherit that, so this ending depends on
  // SIGKILL, which cannot be ignored, reaching the whole process group.
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(last().TimedOut);
  EXPECT_LE(last().ElapsedSeconds, 2);
  const pid_t grandchild = readPid("grandchild");
  // A pid of 0 means the script never wrote its file; gone would report it as gone, since /proc/0
  // does not exist.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild));
}

// The process's peak resident memory in KiB.
long peakKiB() {
  // VmHWM is a high-water mark, so a difference of two readings shows how far the peak rose in
  // between, not the memory in use now.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

TEST_F(RunSyftTest, OutputAtFullSpeedStillEndsAtTheDeadlineInBoundedMemory) {
  const long before = peakKiB();
  struct Case {
    const char* name;
    std::string script;
  };
  // A child and a grandchild that ignores SIGTERM, both writing as fast as they can: bytes without any
  // newline, then short lines.
  for (const Case& c : std::initializer_list<Case>{
           {"no newline ever", "sh -c 'trap \"\" TERM; exec cat /dev/zero' & exec cat /dev/zero"},
           {"short lines", "sh -c 'trap \"\" TERM; exec yes parsing file contents path=/a/b/c/d' & exec yes gc 1"}}) {
    // Diagnostics is on, so the line filter and the directory profile take the flood as well.
    // Output without a newline would grow without bound in any writer that collected a whole line
    // first.
    auto path = run(c.script, 1500ms, false, true);
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_TRUE(last().TimedOut) << c.name;
    // The 1.5-second limit is recorded as 2 after rounding to whole seconds; 3 leaves some slack.
    EXPECT_LE(last().ElapsedSeconds, 3) << c.name;
  }
  EXPECT_LT(peakKiB() - before, 32 * 1024);
  auto saved = base::ReadFile(dir_ + "/report.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, HasSubstr("\"attempt\": 2"));
}

TEST_F(RunSyftTest, ASuccessfulScanDoesNotWaitForWhatItLeftBehind) {
  const auto began = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and would hold it open for a minute. RunSyft
  // kills the group once the shell has exited, which closes the pipe and lets the copying task
  // finish.
  auto path = run(std::string(kWriteSbom) + "sleep 60 & echo $! > \"$2/grandchild\"; exit 0");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(gone(readPid("grandchild")));
}

TEST_F(RunSyftTest, TheTailKeepsTheLast64KiB) {
  base::LogCapture logs;
  // The sizes add up to 230000 bytes, and 230000 - 65536 = 164464 are dropped. No SBOM is written,
  // so the attempt fails, but the tail is logged before the outcome is decided.
  auto path = run("yes 123456789 | head -c 200000; head -c 30000 /dev/zero | tr '\\0' y");
  ASSERT_FALSE(path.has_value());
  // 230,000 bytes in all, the last line without a newline still in the tail.
  EXPECT_TRUE(logs.Contains("Scan output (last 65536 bytes, 164464 earlier bytes dropped):\n"));
  EXPECT_TRUE(logs.Contains(std::string(30000, 'y')));
}

TEST_F(RunSyftTest, DiagnosticsProfilesDirectoriesAndKeepsFileLinesOutOfTheTail) {
  base::LogCapture logs;
  auto path = run(std::string(kWriteSbom) +
                      "echo '[0000] DEBUG indexing filetree path=/'; sleep 0.3; "
                      "echo '[0001] TRACE parsing file contents path=/usr/lib/a/x'; sleep 0.2; "
                      "echo '[0002] TRACE parsing file contents path=\"/opt/b/z\"'; sleep 0.2; "
                      "echo 'done'",
                  30s, false, true);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  const observe::attemptReport& a = last();
  ASSERT_EQ(a.DirectoryTimings.size(), 2u);
  EXPECT_EQ(a.LastDirectory, "/opt/b");
  EXPECT_GT(a.IndexingSeconds, 0.2);  // from the profile: no task finished
  EXPECT_TRUE(a.Debug);
  EXPECT_TRUE(logs.Contains("Scan time by directory, most expensive first, as candidates for the exclude list:"));
  EXPECT_TRUE(logs.Contains("Scan output:\n[0000] DEBUG indexing filetree path=/\ndone"));
  EXPECT_FALSE(logs.Contains("Scan output:\n[0000] DEBUG indexing filetree path=/\n[0001]"));
  // The child was told to log at the trace level.
  ScriptStarter starter("true", dir_);
  (void)run("", 30s, false, true, &starter);
  // This second run matters just for the command it recorded; its result is ignored.
  ASSERT_EQ(starter.commands.size(), 1u);
  EXPECT_THAT(*starter.commands[0].Env, ::testing::Contains("SYFT_LOG_LEVEL=trace"));
}

TEST_F(RunSyftTest, TaskTimingsDecideTheSplitOverTheProfile) {
  // The task line is read about 1.2 s in and ran 0.5 s: cataloging began about 0.7 s in, while the profile
  // saw its first file line almost at once.
  auto path = run(std::string(kWriteSbom) +
                      "echo 'parsing file contents path=/a/b'; sleep 1.2; "
                      "echo 'task completed task=alpha elapsed=0.5s'; sleep 0.6",
                  30s, false, true);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  const observe::attemptReport& a = last();
  // The script sleeps 1.8 seconds in all, which rounds up to 2.
  EXPECT_GE(a.ElapsedSeconds, 2);
  EXPECT_GT(a.IndexingSeconds, 0.5);
  EXPECT_LT(a.IndexingSeconds, 1.5);
  // With cataloging starting at 0.7 of 2 seconds, the split is 0.7 and 1.3. Each part is rounded
  // to a tenth on its own, so the sum can be off by up to 0.1.
  EXPECT_NEAR(a.IndexingSeconds + a.CatalogingSeconds, a.ElapsedSeconds, 0.11);
}

TEST_F(RunSyftTest, ProgressIsSampledWhileTheScanRuns) {
  interval_ = 200ms;
  auto path = run(std::string(kWriteSbom) + "echo step one; sleep 1.1");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  const auto& progress = last().Progress;
  // A 200 ms interval over 1.1 seconds leaves room for about five samples; asking for three
  // tolerates a slow machine.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_NEAR(progress[0].ElapsedSeconds, 0.2, 0.3);
  EXPECT_EQ(progress[0].Task, "step one");
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
                             [](const auto& x, const auto& y) { return x.ElapsedSeconds < y.ElapsedSeconds; }));
}

TEST_F(RunSyftTest, FailuresBeforeTheChildRunsAreRecorded) {
  // The command cannot be built: no argument vector, no elapsed time.
  host_.programs = {"nice"};
  auto built = run("true");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Text(), "failed to build the scan command: taskset not found in PATH");
  EXPECT_FALSE(last().Command.has_value());
  // This path concludes the record without setting an elapsed time, unlike failures after the
  // command is built.
  EXPECT_EQ(last().ElapsedSeconds, 0);
  EXPECT_EQ(last().Error, built.error().Text());

  // The wrapper cannot be started: the argument vector is recorded.
  host_.programs = {"taskset", "nice"};
  host_.systemd = true;
  ScriptStarter refusing("true", dir_);
  refusing.refuse = true;
  auto started = run("true", 30s, false, false, &refusing);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(),
            "failed to start the scan: exec: \"systemd-run\": executable file not found in $PATH");
  ASSERT_TRUE(last().Command.has_value());
  // The wrapper is chosen by the systemd flag alone: systemd-run is absent from programs, and its
  // absence shows up only at the start.
  EXPECT_EQ(last().Command->front(), "systemd-run");

  // Both records are in the saved report, numbered.
  auto saved = base::ReadFile(dir_ + "/report.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, HasSubstr("\"attempt\": 1"));
  EXPECT_THAT(*saved, HasSubstr("\"attempt\": 2"));
  EXPECT_THAT(*saved, HasSubstr("\"command\": null"));
}

TEST_F(RunSyftTest, TheRetryUsesTasksetOnASystemdHost) {
  host_.systemd = true;
  ScriptStarter first("exit 1", dir_);
  ASSERT_FALSE(run("", 30s, false, false, &first).has_value());
  ScriptStarter second(std::string(kWriteSbom), dir_);
  // The caller decides what counts as a retry; RunSyft does not infer it from the failed attempt
  // already in the report.
  ASSERT_TRUE(run("", 30s, true, false, &second).has_value());
  EXPECT_EQ(first.commands.at(0).Args.front(), "systemd-run");
  EXPECT_TRUE(first.commands.at(0).NewProcessGroup);
  EXPECT_EQ(second.commands.at(0).Args.front(), "taskset");
  ASSERT_EQ(report_->Attempts.size(), 2u);
  EXPECT_EQ(report_->Attempts[0]->Error.rfind("scan failed after ", 0), 0u);
  EXPECT_EQ(report_->Attempts[1]->Attempt, 2);
}

}  // namespace
}  // namespace orv::scanner::exec
