/*
 * Tests events, wait groups, SelectFirst, timers and tickers. Cases with a FakeClock move time by
 * hand and so do not depend on real delays. Those on the real clock use 5ms limits, or hour-long
 * timers that must not be what ends the wait.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "base/wait_group.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Event, FireReleasesEveryWaiter) {
  Event ev;
  WaitGroup started;
  std::atomic<int> released{0};
  std::vector<Task> waiters;
  for (int i = 0; i < 5; ++i) {
    started.Add();
    waiters.push_back(Go("waiter", [&] {
      started.Done();
      if (ev.Wait(Background())) ++released;
    }));
  }
  // A waiter may have called Done without having reached Wait yet; the event stays fired, so it is
  // released all the same.
  ASSERT_TRUE(started.Wait(Background()));
  ev.Fire();
  ev.Fire();
  for (Task& t : waiters) t.Join();
  EXPECT_EQ(released.load(), 5);
}

TEST(Event, WaitGivesUpWithTheContextButAFiredEventWinsTheTie) {
  Event ev;
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  auto r = ev.Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded));
  ev.Fire();
  // Both are ready now, and Wait lists the event ahead of the context.
  EXPECT_TRUE(ev.Wait(ctx));
}

TEST(WaitGroup, WaitReturnsWhenTheCountReachesZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(Background())) << "zero at start";
  wg.Add(3);
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(Go("worker", [&] { wg.Done(); }));
  EXPECT_TRUE(wg.Wait(Background()));
  EXPECT_EQ(wg.Count(), 0);

  // Nobody takes this count down during the wait, so the wait can end just by the deadline.
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(wg.Wait(ctx).error().Is(Code::kDeadlineExceeded));
  wg.Done();
}

TEST(SelectFirst, TakesTheFirstReadyInListOrder) {
  Event a, b;
  b.Fire();
  EXPECT_EQ(SelectFirst({&a, &b}), 1u);
  a.Fire();
  EXPECT_EQ(SelectFirst({&a, &b}), 0u);
}

TEST(SelectFirst, WakesForTheEarliestTimerAmongSeveral) {
  Event never;
  Timer late(1h), soon(5ms);
  EXPECT_EQ(SelectFirst({&never, &late, &soon}), 2u);
}

TEST(SelectFirst, WakesOnAnEventFiredFromAnotherThread) {
  Event ev;
  Timer late(1h);
  Task t = Go("fire", [&] { ev.Fire(); });
  EXPECT_EQ(SelectFirst({&late, &ev}), 1u);
}

TEST(Timer, FakeClockFiresOnlyWhenAdvancedFarEnough) {
  FakeClock clock;
  Timer timer(10s, clock);
  EXPECT_FALSE(timer.Ready());
  std::atomic<bool> fired{false};
  Task waiter = Go("waiter", [&] {
    ASSERT_TRUE(timer.Wait(Background()));
    fired = true;
  });
  // At 9s of 10s the timer is not due, whether or not the waiter has begun waiting.
  clock.Advance(9s);
  EXPECT_FALSE(fired.load());
  clock.Advance(1s);
  waiter.Join();
  EXPECT_TRUE(fired.load());
  timer.Reset(5s);
  EXPECT_FALSE(timer.Ready());
}

TEST(FakeClock, TestCanWaitUntilTheSubjectStartedItsTimer) {
  FakeClock clock;
  Event done;
  Task subject = Go("subject", [&] {
    Timer backoff(5s, clock);
    ASSERT_TRUE(backoff.Wait(Background()));
    done.Fire();
  });
  // Advancing before the timer exists would start its 5s from the later time, and nothing would
  // move the clock again to reach it.
  ASSERT_TRUE(clock.WaitForWatchers(Background(), 1));
  clock.Advance(5s);
  EXPECT_TRUE(done.Wait(Background()));
}

TEST(Ticker, DropsMissedTicksAndKeepsThePhase) {
  FakeClock clock;
  Ticker ticker(30s, clock);
  clock.Advance(30s);
  ASSERT_TRUE(ticker.Wait(Background()));
  clock.Advance(95s);  // now 125s: ticks at 60, 90 and 120 pass unobserved
  ASSERT_TRUE(ticker.Wait(Background()));
  EXPECT_FALSE(ticker.Ready()) << "missed ticks must not queue up";
  // 125s plus 24s is 149s, one short of the tick at 150s; counting 30s from the late wait would
  // give 155s instead.
  clock.Advance(24s);
  EXPECT_FALSE(ticker.Ready());
  clock.Advance(1s);  // 150s
  EXPECT_TRUE(ticker.Ready());
}

TEST(Ticker, DoneContextWinsOverADueTick) {
  FakeClock clock;
  Ticker ticker(1s, clock);
  clock.Advance(1s);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Ticker and context are both ready; unlike in Event::Wait, the context is preferred here.
  EXPECT_TRUE(ticker.Wait(ctx).error().Is(Code::kCanceled));
}

}  // namespace
}  // namespace orv::base
