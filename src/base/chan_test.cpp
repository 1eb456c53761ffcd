/*
 * Checks the channel's promises: order, draining after Close, errors from contexts, hand-over at
 * capacity 0, and no loss under contention. Simple cases run on one thread, and the blocking ones
 * put a sender or receiver in a task. Where timing matters, a test waits on Readable() to know
 * that a value is queued before it goes on.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/task.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, ClosedChannelDrainsInOrderThenReportsClosed) {
  Chan<int> ch(3);
  Context ctx = Background();
  ASSERT_TRUE(ch.Send(ctx, 1));
  ASSERT_TRUE(ch.TrySend(2));
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  ch.Close();
  // A second Close has no effect.
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  auto sent = ch.Send(ctx, 6);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(Code::kClosed));
  for (int want : {1, 2, 3}) {
    auto got = ch.Recv(ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  auto end = ch.Recv(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(Code::kClosed));
}

TEST(Chan, BlockedSendAndRecvGiveUpWithTheContextsError) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  auto sent = ch.Send(ctx, 2);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(Code::kDeadlineExceeded));
  // The refused 2 was never queued; only the 1 is there.
  EXPECT_EQ(ch.Len(), 1u);

  Chan<int> empty(1);
  auto [ctx2, cancel2] = WithCancel(Background());
  // The cancel may land before or after Recv starts to wait; either way Recv ends with kCanceled.
  Task t = Go("cancel", [cancel2 = cancel2] { cancel2(); });
  auto got = empty.Recv(ctx2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Code::kCanceled));
}

// Recv looks at the buffer before it looks at the context, so a value already queued is not lost
// to a cancel.
TEST(Chan, QueuedValueWinsOverADoneContext) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(7));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto got = ch.Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  Context ctx = Background();
  // Both results start as successes, so the checks below pass only if the tasks stored a failure.
  Result<> sendResult;
  Result<int> recvResult = 0;
  {
    Task sender = Go("sender", [&] { sendResult = full.Send(ctx, 2); });
    Task receiver = Go("receiver", [&] { recvResult = empty.Recv(ctx); });
    // It does not matter whether the tasks are blocked yet: one channel stays full and the other
    // empty, so a late call finds its channel closed and fails the same way.
    full.Close();
    empty.Close();
  }
  ASSERT_FALSE(sendResult);
  EXPECT_TRUE(sendResult.error().Is(Code::kClosed));
  ASSERT_FALSE(recvResult);
  EXPECT_TRUE(recvResult.error().Is(Code::kClosed));
}

TEST(Chan, HandOverSendReturnsOnlyAfterAReceiverTookTheValue) {
  Chan<std::string> ch(0);
  Context ctx = Background();
  // With no receiver waiting, a queued value would have nobody to take it, so TrySend refuses.
  EXPECT_FALSE(ch.TrySend("nobody waiting"));
  std::atomic<bool> sent{false};
  Task sender = Go("sender", [&] {
    ASSERT_TRUE(ch.Send(ctx, "x"));
    sent = true;
  });
  // Readable turns ready once the sender has queued "x", while Send itself still waits for popped_
  // to pass its ticket.
  SelectFirst({&ch.Readable()});
  EXPECT_FALSE(sent.load()) << "send returned before the value was taken";
  auto got = ch.Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
  // The flag is set after Send returns, so it is certain only after the join.
  sender.Join();
  EXPECT_TRUE(sent.load());

  auto [timed, cancel] = WithTimeout(ctx, 10ms);
  auto r = ch.Send(timed, "never taken");
  ASSERT_FALSE(r);
  EXPECT_EQ(ch.Len(), 0u) << "a failed hand-over must take its value back";

  Result<> closedResult;
  {
    Task closer = Go("sender", [&] { closedResult = ch.Send(ctx, "closed before taken"); });
    // Closing before the value is queued would make Send fail at its first check and leave the
    // taking back untested.
    SelectFirst({&ch.Readable()});
    ch.Close();
  }
  ASSERT_FALSE(closedResult);
  EXPECT_TRUE(closedResult.error().Is(Code::kClosed));
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(4);
  Context ctx = Background();
  constexpr int kProducers = 4, kEach = 500;
  // One vector per consumer, so they can append without a lock.
  std::vector<std::vector<int>> got(3);
  {
    std::vector<Task> consumers;
    for (auto& out : got)
      consumers.push_back(Go("consumer", [&ch, &out, ctx] {
        for (;;) {
          auto v = ch.Recv(ctx);
          // The context never ends, so a failure here means closed and drained.
          if (!v) return;
          out.push_back(*v);
        }
      }));
    {
      std::vector<Task> producers;
      for (int p = 0; p < kProducers; ++p)
        producers.push_back(Go("producer", [&ch, ctx, p] {
          // Gives each of the 2000 values its own index: producer 2 with i = 7 sends 1007.
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(ctx, p * kEach + i));
        }));
    }
    // Comes after the producers' block, so no Send meets a closed channel; without it the
    // consumers would wait forever.
    ch.Close();
  }
  std::vector<bool> seen(kProducers * kEach, false);
  size_t total = 0;
  for (auto& out : got)
    for (int v : out) {
      EXPECT_FALSE(seen[v]) << v << " twice";
      seen[v] = true;
      ++total;
    }
  // With duplicates ruled out above, an equal count means that every value arrived.
  EXPECT_EQ(total, seen.size());
}

}  // namespace
}  // namespace orv::base
