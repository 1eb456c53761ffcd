#include "falco/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/logger.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/timer.h"

namespace orv::falco {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the order of process starts and signals around the real starter.
class RecordingStarter : public base::ChildStarter {
 public:
  // Returns a copy made under the lock, since the manager may record from another thread while the
  // test reads.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // A start is recorded only after the real one succeeded, so failed starts leave no event and
  // starts() does not count them. The returned child refers back to this starter, which therefore
  // has to outlive it.
  base::Result<std::unique_ptr<base::Child>> Start(const base::Command& cmd) override {
    auto child = real_.Start(cmd);
    if (!child) return child;
    record(fmt::format("start {}", (*child)->Pid()));
    return std::unique_ptr<base::Child>(new Recorded(std::move(*child), *this));
  }

 private:
  class Recorded : public base::Child {
   public:
    Recorded(std::unique_ptr<base::Child> c, RecordingStarter& s) : c_(std::move(c)), s_(s) {}
    pid_t Pid() const override { return c_->Pid(); }
    const base::Event& Exited() const override { return c_->Exited(); }
    base::ExitStatus Status() const override { return c_->Status(); }
    // Recorded before it is forwarded, so the entry is there by the time the signal can have any
    // effect.
    base::Result<> Signal(int sig) override {
      s_.record(fmt::format("signal {} {}", c_->Pid(), sig));
      return c_->Signal(sig);
    }
    // Forwarded without an entry: the events show signals to the process itself, not those to its
    // group.
    base::Result<> SignalGroup(int sig) override { return c_->SignalGroup(sig); }

   private:
    std::unique_ptr<base::Child> c_;
    RecordingStarter& s_;
  };
  base::ProcessStarter real_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The manager keeps references to the starter and the clock, so manager_ is declared after them
// and would be destroyed first even without TearDown.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogDestinations({});
    char tmpl[] = "/tmp/orv-manager-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array;
    // every test gets a directory of its own.
    dir_ = mkdtemp(tmpl);
    falco_ = dir_ / "bin" / "falco";
    ASSERT_TRUE(base::MkdirAll(falco_.parent_path()));
    fs::copy_file(fs::path(ORV_TESTDATA_DIR) / "falco-standin.sh", falco_);
    fs::permissions(falco_, fs::perms(0755));
    ASSERT_EQ(mkfifo((falco_.parent_path() / "control").c_str(), 0600), 0);
    // Held open for the whole test so that lines written to it wait for a reader.
    control_ = open((falco_.parent_path() / "control").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(control_, 0);
    ASSERT_EQ(mkfifo((falco_.parent_path() / "ready").c_str(), 0600), 0);
    ready_ = open((falco_.parent_path() / "ready").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ready_, 0);
    // Timings keep their defaults, so the seconds in the tests follow from the real values: base 5
    // s, ceiling 300 s, stable uptime 30 s, grace 5 s.
    ManagerDeps deps;
    deps.Paths.ConfigDir = dir_ / "etc";
    deps.Starter = &starter_;
    deps.Clock = &clock_;
    manager_ = std::make_unique<Manager>(falco_.string(), 8241, deps);
  }
  void TearDown() override {
    manager_.reset();  // stops Falco and waits for every process
    close(control_);
    close(ready_);
    fs::remove_all(dir_);
    base::SetLogDestinations({STDERR_FILENO});
  }

  // Waits until `total` stand-ins in all have set up their signal handling; returns the last one's pid.
  pid_t waitReady(size_t total) {
    // The total counts from the start of the test, because readySeen_ survives between calls:
    // after waitReady(1), waitReady(2) waits for one more line. Reading single bytes leaves
    // whatever follows the last needed newline in the FIFO for the next call.
    std::string line;
    while (readySeen_ < total) {
      pollfd p{ready_, POLLIN, 0};
      // 20,000 ms of real time, independent of the fake clock; a timeout gives 0 and an error -1,
      // and both end the wait.
      if (poll(&p, 1, 20'000) != 1) {
        ADD_FAILURE() << "only " << readySeen_ << " stand-ins became ready";
        return -1;
      }
      char c;
      if (read(ready_, &c, 1) != 1) return -1;
      if (c != '\n') {
        line += c;
        continue;
      }
      lastReady_ = std::stoi(line);
      line.clear();
      ++readySeen_;
    }
    return lastReady_;
  }
  void makeOneExit() { ASSERT_EQ(write(control_, "exit\n", 5), 5); }
  void setMode(std::string_view mode) { ASSERT_TRUE(base::WriteFile(falco_.parent_path() / "mode", mode)); }
  // A missing or blank file gives no lines, so a test can compare the size with 0 when nothing was
  // written. Trimming first keeps the final newline from adding an empty entry.
  std::vector<std::string> lines(std::string_view name) {
    auto text = base::ReadFile(falco_.parent_path() / name);
    if (!text) return {};
    return base::Fields(*text).empty() ? std::vector<std::string>{} : base::Split(base::TrimSpace(*text), "\n");
  }
  size_t starts() const {
    auto events = starter_.Events();
    return std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("start"); });
  }
  // Waits until `count` log lines contain text. The bound only turns a hang into a failure.
  void waitLog(std::string_view text, size_t count = 1) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    ASSERT_TRUE(log_.WaitFor(ctx, text, count)) << "log lines containing \"" << text << "\": " << log_.Count(text);
  }
  // Waits until the manager has created `count` timers in all (back-off and grace timers).
  void waitTimers(size_t count) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    ASSERT_TRUE(clock_.WaitForTimersCreated(ctx, count)) << "timers created: " << clock_.TimersCreated();
  }

  base::LogCapture log_;
  fs::path dir_, falco_;
  int control_ = -1;
  int ready_ = -1;
  size_t readySeen_ = 0;
  pid_t lastReady_ = -1;
  RecordingStarter starter_;
  base::FakeClock clock_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, StartsFalcoWithItsArgumentsAndStopsItWithSigterm) {
  ASSERT_TRUE(manager_->Start(base::Background()));
  auto again = manager_->Start(base::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "falco manager already started");
  waitReady(1);
  manager_->Stop();

  auto started = lines("starts");
  // A single line also shows that the refused second Start launched nothing.
  ASSERT_EQ(started.size(), 1u);
  fs::path etc = dir_ / "etc";
  // Cuts off the first word of the line and compares the rest, the arguments, in their exact
  // order.
  EXPECT_EQ(started[0].substr(started[0].find(' ') + 1),
            fmt::format("-o engine.kind=modern_ebpf -c {} -r {} -r {}", (etc / "falco.yaml").string(),
                        (etc / "falco_rules.yaml").string(), (etc / "rules.d/orvane-exceptions.yaml").string()));
  EXPECT_EQ(lines("terms").size(), 1u);
  auto main = base::ReadFile(etc / "falco.yaml");
  ASSERT_TRUE(main);
  EXPECT_NE(main->find("library_path: " + (falco_.parent_path() / "plugins" / "libcontainer.so").string()),
            std::string::npos);

  manager_->Stop();  // idle: nothing to do
  ASSERT_TRUE(manager_->Start(base::Background())) << "Start works again after Stop";
  waitReady(2);
  manager_->Stop();
  EXPECT_EQ(lines("starts").size(), 2u);
  EXPECT_EQ(lines("terms").size(), 2u);
}

// The first delay is 10 s and not 5 s: the clock has not moved, so the uptime of 0 s is below 30 s
// and the base is doubled already.
TEST_F(ManagerTest, BackOffDoublesAfterQuickExitsAndResetsAfterAStableRun) {
  ASSERT_TRUE(manager_->Start(base::Background()));
  makeOneExit();
  waitLog("Falco exited unexpectedly (err: exit status 3), restarting in 10s");
  waitTimers(1);
  // One second short of the 10 s delay, so the timer is still pending and no second start may
  // show.
  clock_.Advance(9s);
  EXPECT_EQ(starts(), 1u);
  clock_.Advance(1s);
  waitLog("Falco started", 2);

  makeOneExit();  // the restarted Falco dies quickly again: the delay doubles
  waitLog("restarting in 20s");
  waitTimers(2);
  clock_.Advance(20s);
  waitLog("Falco started", 3);

  // Exactly 30 s already counts as stable; the delay that would have become 40 s falls back to 5
  // s.
  clock_.Advance(30s);  // a run of the stable length brings the delay back to the base
  makeOneExit();
  waitLog("Falco exited unexpectedly (err: exit status 3), restarting in 5s");
  EXPECT_EQ(lines("terms").size(), 0u);
}

// A failed start counts as a run of no length, so the delay keeps doubling: 10, 20, 40, 80, 160
// and then 300 s, since 320 s would exceed the ceiling.
TEST_F(ManagerTest, MissingExecutableDuringBackOffDoublesToTheCeilingThenRecovers) {
  ASSERT_TRUE(manager_->Start(base::Background()));
  waitReady(1);  // bash has opened the script; it may go away now
  fs::rename(falco_, dir_ / "falco.away");
  makeOneExit();
  waitLog("restarting in 10s");
  // Counts all timers created so far, as waitTimers expects a running total and not the number
  // pending.
  size_t timers = 1;
  waitTimers(timers);
  clock_.Advance(10s);
  struct Step {
    std::string_view text;
    // The same text can occur twice; waiting for the second "5m0s" line keeps the step from
    // passing on the first.
    size_t occurrence;
    std::chrono::seconds delay;
  };
  for (const Step& step : std::initializer_list<Step>{
           {"20s", 1, 20s}, {"40s", 1, 40s}, {"1m20s", 1, 80s}, {"2m40s", 1, 160s}, {"5m0s", 1, 300s}, {"5m0s", 2, 300s}}) {
    waitLog(fmt::format("retrying in {}", step.text), step.occurrence);
    waitTimers(++timers);
    clock_.Advance(step.delay);
  }
  waitLog("retrying in 5m0s", 3);
  // Six failures from the table and the one behind the third "5m0s" line.
  EXPECT_EQ(log_.Count("Failed to restart Falco: failed to start Falco: "), 7u);
  fs::rename(dir_ / "falco.away", falco_);
  waitTimers(++timers);
  clock_.Advance(300s);
  waitLog("Falco started", 2);
  waitReady(2);
}

TEST_F(ManagerTest, RestartRequestDuringBackOffStartsFalcoAtOnce) {
  ASSERT_TRUE(manager_->Start(base::Background()));
  makeOneExit();
  waitLog("restarting in 10s");
  waitTimers(1);
  // The clock stays still here, so only the request can end the back-off. UpdateConfig returns
  // after the new start has been answered, which lets the next line count starts without waiting.
  ASSERT_TRUE(manager_->UpdateConfig(base::Background(), {"Run shell untrusted"}, {}));
  EXPECT_EQ(starts(), 2u) << "started without waiting for the back-off";
  waitReady(2);
  auto override = base::ReadFile(dir_ / "etc" / "config.d" / "orvane-rules-override.yaml");
  ASSERT_TRUE(override);
  EXPECT_TRUE(override->ends_with("  - enable:\n      rule: \"Run shell untrusted\"\n"));
}

TEST_F(ManagerTest, RestartStartsTheNewFalcoBeforeStoppingTheOld) {
  ASSERT_TRUE(manager_->Start(base::Background()));
  pid_t first = waitReady(1);
  ASSERT_TRUE(manager_->UpdateConfig(base::Background(), {}, {{5, "ex", {"Clear Log Activities"}, {}}}));
  pid_t second = waitReady(2);
  auto exceptions = base::ReadFile(dir_ / "etc" / "rules.d" / "orvane-exceptions.yaml");
  ASSERT_TRUE(exceptions);
  EXPECT_NE(exceptions->find("rule: Clear Log Activities"), std::string::npos);

  // A replacement that cannot start leaves the running Falco alone.
  fs::remove(falco_);
  auto failed = manager_->UpdateConfig(base::Background(), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("failed to start Falco: ")) << failed.error().Text();
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(kill(second, 0), 0) << "the old Falco must keep running";

  // The first update was answered once the new Falco had started, while the old one was still being
  // stopped; the supervisor took the second request only after that stop, so the record is complete now.
  auto events = starter_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], fmt::format("start {}", first));
  EXPECT_EQ(events[1], fmt::format("start {}", second));
  EXPECT_EQ(events[2], fmt::format("signal {} {}", first, SIGTERM));
  EXPECT_EQ(lines("terms"), std::vector<std::string>{std::to_string(first)});
}

TEST_F(ManagerTest, StopDuringBackOffReturnsWithoutWaitingForTheDelay) {
  ASSERT_TRUE(manager_->Start(base::Background()));
  makeOneExit();
  waitLog("restarting in 10s");
  // Nothing advances the clock, so a Stop that waited for the 10 s would hang here.
  manager_->Stop();
  EXPECT_EQ(starts(), 1u);
  auto r = manager_->UpdateConfig(base::Background(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "falco manager is not running");
}

TEST_F(ManagerTest, StopKillsAFalcoThatIgnoresSigterm) {
  setMode("ignore-term");
  ASSERT_TRUE(manager_->Start(base::Background()));
  pid_t pid = waitReady(1);
  std::atomic<bool> stopped{false};
  // Stop blocks until the grace period is over, so it runs in a task while this thread moves the
  // clock.
  base::Task stopper = base::Go("stopper", [&] {
    manager_->Stop();
    stopped = true;
  });
  waitTimers(1);  // the grace timer
  clock_.Advance(4s);
  // Four of the five seconds of grace have passed, so Stop must still be waiting.
  EXPECT_FALSE(stopped.load());
  clock_.Advance(1s);
  // Joining first makes sure the log and the events are complete before they are examined.
  stopper.Join();
  EXPECT_TRUE(log_.Contains(fmt::format("Falco (pid {}) ignored SIGTERM, killing", pid)));
  EXPECT_TRUE(lines("terms").empty());
  auto events = starter_.Events();
  EXPECT_EQ(events.back(), fmt::format("signal {} {}", pid, SIGKILL));
}

TEST_F(ManagerTest, UpdateConfigWhenIdleWritesBothFilesAndReportsNotRunning) {
  // No Start has run in this test, so the directories are made by hand.
  ASSERT_TRUE(base::MkdirAll(dir_ / "etc" / "config.d"));
  ASSERT_TRUE(base::MkdirAll(dir_ / "etc" / "rules.d"));
  auto r = manager_->UpdateConfig(base::Background(), {"Find AWS Credentials"}, {{1, "x", {"Find AWS Credentials"}, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "falco manager is not running");
  auto override = base::ReadFile(dir_ / "etc" / "config.d" / "orvane-rules-override.yaml");
  ASSERT_TRUE(override);
  EXPECT_NE(override->find("Find AWS Credentials"), std::string::npos);
  auto exceptions = base::ReadFile(dir_ / "etc" / "rules.d" / "orvane-exceptions.yaml");
  ASSERT_TRUE(exceptions);
  EXPECT_NE(exceptions->find("1: x"), std::string::npos);

  // With the directories gone the write fails first, and its error is returned in place of "not
  // running".
  fs::remove_all(dir_ / "etc");
  r = manager_->UpdateConfig(base::Background(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to write rules override: open ")) << r.error().Text();
}

TEST_F(ManagerTest, FailedStartsLeaveTheManagerIdle) {
  fs::rename(falco_, dir_ / "falco.away");
  auto r = manager_->Start(base::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to start Falco: ")) << r.error().Text();
  fs::rename(dir_ / "falco.away", falco_);

  // A regular file in the middle of the path makes creating the directory fail whatever rights the
  // test runs with.
  ASSERT_TRUE(base::WriteFile(dir_ / "blocker", ""));
  ManagerDeps deps;
  deps.Paths.ConfigDir = dir_ / "blocker" / "etc";
  deps.Starter = &starter_;
  deps.Clock = &clock_;
  Manager blocked(falco_.string(), 8241, deps);
  r = blocked.Start(base::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to write Falco config: failed to create ")) << r.error().Text();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  r = manager_->Start(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kCanceled));
  // Covers all three failures, as the blocked manager shares this starter.
  EXPECT_EQ(starts(), 0u);

  ASSERT_TRUE(manager_->Start(base::Background())) << "idle again after every failure";
  waitReady(1);
}

TEST_F(ManagerTest, EndOfTheStartContextEndsSupervision) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(manager_->Start(ctx));
  waitReady(1);
  cancel();
  manager_->Stop();  // waits for the supervision that is ending by itself
  // Cancelling and then calling Stop must still lead to one SIGTERM, not two.
  EXPECT_EQ(lines("terms").size(), 1u);
  ASSERT_TRUE(manager_->Start(base::Background()));
  waitReady(2);
}

// The edges are 29 s, which still doubles, and 30 s, which resets; 160 s doubles to 320 s and is
// cut to 300 s.
TEST(NextRestartDelay, DoublesBelowTheStableUptimeUpToTheCeiling) {
  ManagerTimings t;
  struct Case {
    std::chrono::seconds previous, uptime, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {5s, 10s, 10s}, {10s, 29s, 20s}, {160s, 1s, 300s}, {300s, 0s, 300s}, {300s, 30s, 5s}, {40s, 3600s, 5s}})
    EXPECT_EQ(nextRestartDelay(t, c.previous, c.uptime), c.want) << c.previous.count() << " " << c.uptime.count();
}

// 5.10 must rank above 5.8, which a comparison of the text would get wrong, and 6.1 passes
// although its minor number is below 8.
TEST(KernelSupportsModernEBPF, ReadsMajorAndMinor) {
  struct Case {
    std::string_view text;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Linux version 5.8.0-generic (gcc) #1 SMP", true},
           {"Linux version 5.7.19 (x)", false},
           {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)", true},
           {"Linux version 4.19.0", false},
           {"Linux version 5.10.0", true}}) {
    auto got = kernelSupportsModernEBPF(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string_view bad : {"", "linux version 6.1", "Version 6.1", "Linux version x.y"}) {
    auto got = kernelSupportsModernEBPF(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("failed to parse kernel version from /proc/version: "));
  }
  // Only asks that the real file can be parsed; the answer itself depends on the machine.
  EXPECT_TRUE(KernelSupportsModernEBPF().has_value()) << "this machine's /proc/version";
}

}  // namespace
}  // namespace orv::falco
