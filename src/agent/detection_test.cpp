/*
 * Checks how heartbeat answers drive Falco: which start, stop and update calls they cause, what a
 * failed call leaves in the state, and when the loop beats. A fake manager writes each call down
 * as a short string, so a test compares whole call sequences. The state tests call apply directly
 * on one thread. The loop tests run runHeartbeat in a task against a fake clock, wait until it
 * watches that clock, and then advance time by hand.
 */
#include "agent/detection.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/task.h"

namespace orv::agent {
namespace {

using heartbeat::ThreatDetectionHeartbeat;
using falco::ThreatDetectionException;
using namespace std::chrono_literals;

// Records a call before deciding whether it fails, so failed attempts show up in Calls() too. The
// lock is there because the loop tests run the manager's user in another task.
class FakeManager : public falco::FalcoManager {
 public:
  base::Result<> Start(const base::Context&) override {
    record("start");
    if (failStart) return base::Fail("boom");
    return {};
  }
  void Stop() override { record("stop"); }
  base::Result<> UpdateConfig(const base::Context&, const std::vector<std::string>& rules,
                              const std::vector<ThreatDetectionException>& exceptions) override {
    // Rules {a, b} without exceptions give "update a b ex=0"; an empty rule list with one
    // exception gives "update ex=1".
    std::string call = "update";
    for (const auto& r : rules) call += " " + r;
    call += " ex=" + std::to_string(exceptions.size());
    record(call);
    if (failUpdate) return base::Fail("disk full");
    return {};
  }
  // Returns a copy taken under the lock, so the caller can iterate while further calls are
  // recorded.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Plain bools suffice because they are changed only between apply calls on the same thread.
  bool failStart = false;
  bool failUpdate = false;

 private:
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Leaving out a list means the heartbeat did not send it, which differs from sending an empty one:
// the first keeps the stored list, the second replaces it.
ThreatDetectionHeartbeat enabled(std::optional<std::vector<std::string>> rules = std::nullopt,
                                 std::optional<std::vector<ThreatDetectionException>> ex = std::nullopt) {
  return {true, std::move(rules), std::move(ex)};
}

// A fresh state counts Falco as already running, so the first enabled answer expects no start
// call.
TEST(ThreatDetectionState, FollowsTheHeartbeatThroughASession) {
  FakeManager m;
  threatDetectionState s;
  auto ctx = base::Background();
  std::vector<ThreatDetectionException> ex1{{5, "e", {"r"}, {{"proc.name", "=", "x"}}}};

  struct Step {
    ThreatDetectionHeartbeat hb;
    std::vector<std::string> wantCalls;  // calls this step adds
  };
  // The steps share one state, so their order matters: "update b a ex=1" after the restart
  // combines the rules sent in step 3 with the exceptions sent in step 4.
  const std::vector<Step> steps = {
      {enabled(), {}},                                          // start-up answer changes nothing
      {enabled(std::vector<std::string>{"a", "b"}), {"update a b ex=0"}},
      {enabled(std::vector<std::string>{"a", "b"}), {}},        // same lists: nothing
      {enabled(std::vector<std::string>{"b", "a"}), {"update b a ex=0"}},  // order counts
      {enabled(std::nullopt, ex1), {"update b a ex=1"}},        // rules not sent: kept
      {enabled(std::nullopt, ex1), {}},
      {ThreatDetectionHeartbeat{}, {"stop"}},                   // {} disables
      {ThreatDetectionHeartbeat{}, {}},                         // already stopped
      {enabled(), {"start", "update b a ex=1"}},                // restores stored lists
      {enabled(std::vector<std::string>{}), {"update ex=1"}},   // [] disables every rule
  };
  size_t seen = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(s.apply(ctx, m, steps[i].hb)) << "step " << i;
    // One snapshot supplies both iterators below; calling Calls() twice would mix iterators of two
    // different vectors.
    auto calls = m.Calls();
    std::vector<std::string> added(calls.begin() + static_cast<long>(seen), calls.end());
    EXPECT_EQ(added, steps[i].wantCalls) << "step " << i;
    seen = calls.size();
  }
}

// Walks through a failed start, then a failed update, then success, sending the same rule list
// each time. Only the call that failed is repeated.
TEST(ThreatDetectionState, FailuresLeaveTheStateForARetry) {
  FakeManager m;
  threatDetectionState s;
  auto ctx = base::Background();
  // Disabling first brings the state to stopped; otherwise the next enabled answer would not call
  // Start at all.
  ASSERT_TRUE(s.apply(ctx, m, ThreatDetectionHeartbeat{}));

  m.failStart = true;
  auto r = s.apply(ctx, m, enabled(std::vector<std::string>{"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to start Falco: boom");
  EXPECT_FALSE(s.running);

  m.failStart = false;
  m.failUpdate = true;
  r = s.apply(ctx, m, enabled(std::vector<std::string>{"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to update Falco config: disk full");
  EXPECT_TRUE(s.running);
  // The rejected list must not be stored. If it were, the next heartbeat with the same list would
  // look unchanged and the update would not be tried again.
  EXPECT_FALSE(s.applied);
  EXPECT_TRUE(s.rules.empty());

  m.failUpdate = false;
  ASSERT_TRUE(s.apply(ctx, m, enabled(std::vector<std::string>{"a"})));
  EXPECT_TRUE(s.applied);
  EXPECT_EQ(s.rules, std::vector<std::string>{"a"});
  // Two starts, as the first failed, and two updates for the same reason. The last apply adds no
  // third start because Falco was already running.
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{"stop", "start", "start", "update a ex=0", "update a ex=0"}));
}

// Three advances of 30s lead to only two more beats: the first starts beat 2, the second is kept
// while that beat blocks, the third is dropped. With the immediate beat that makes 3.
TEST(RunHeartbeat, BeatsAtOnceThenOnEveryTickAndKeepsOneLateTick) {
  base::FakeClock clock;
  FakeManager m;
  auto [root, cancel] = base::WithCancel(base::Background());
  std::atomic<int> beats{0};
  base::Event slowBeatEntered, releaseSlowBeat;
  SendFunc send = [&](const base::Context&) -> base::Result<ThreatDetectionHeartbeat> {
    int n = ++beats;
    if (n == 2) {  // the second beat outlasts a whole interval
      slowBeatEntered.Fire();
      (void)releaseSlowBeat.Wait(base::Background());
    }
    return enabled();
  };
  base::Task task = base::Go("heartbeat", [&] { runHeartbeat(root, base::Background(), m, send, 30s, clock); });

  // The loop must be watching the clock before time moves, or the first Advance could pass
  // unnoticed.
  ASSERT_TRUE(clock.WaitForWatchers(base::Background(), 1));
  // Polls for at most 5s of real time and returns the count reached, so a failed expectation shows
  // how far the loop got.
  auto waitBeats = [&](int n) {
    auto [ctx, done] = base::WithTimeout(base::Background(), 5s);
    while (beats.load() < n && !ctx.Done()) std::this_thread::yield();
    done();
    return beats.load();
  };
  EXPECT_EQ(waitBeats(1), 1);  // before any tick
  clock.Advance(30s);
  // Beat 2 must be inside send before the clock moves again, so that both later ticks fall due
  // while it is busy.
  ASSERT_TRUE(slowBeatEntered.Wait(base::Background()));
  clock.Advance(30s);  // falls due during the slow beat: kept
  clock.Advance(30s);  // dropped
  releaseSlowBeat.Fire();
  EXPECT_EQ(waitBeats(3), 3);
  cancel();
  task.Join();
  // After the join no beat can follow; a count of 4 would mean that both late ticks had been kept.
  EXPECT_EQ(beats.load(), 3);
}

// The first beat fails and must only be logged; the second succeeds but ends the root context
// before its answer is returned.
TEST(RunHeartbeat, LogsFailuresAndAppliesNothingOnceRootEnded) {
  base::LogCapture logs;
  base::FakeClock clock;
  FakeManager m;
  auto [root, cancel] = base::WithCancel(base::Background());
  // Needs no atomic: the heartbeat task alone changes it, and the test reads it after the join.
  int beats = 0;
  SendFunc send = [&](const base::Context&) -> base::Result<ThreatDetectionHeartbeat> {
    if (++beats == 1) return base::Fail("failed to send heartbeat: connection refused");
    cancel();  // a stop signal arrives while the answer is read
    return ThreatDetectionHeartbeat{};
  };
  base::Task task = base::Go("heartbeat", [&] { runHeartbeat(root, base::Background(), m, send, 30s, clock); });
  ASSERT_TRUE(clock.WaitForWatchers(base::Background(), 1));
  ASSERT_TRUE(logs.WaitFor(base::Background(), "Heartbeat failed: failed to send heartbeat: connection refused"));
  clock.Advance(30s);
  // Returns because the second beat cancelled the root context; the test itself never cancels it.
  task.Join();
  EXPECT_EQ(beats, 2);
  EXPECT_TRUE(m.Calls().empty());  // the disabling answer came after the stop: not applied
}

}  // namespace
}  // namespace orv::agent
