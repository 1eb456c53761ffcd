/*
 * Checks the order of the agent's shutdown, what happens when its time limit passes first, and how
 * a failing proxy ends the root context. The shutdown tests call shutdownRuntime with plain
 * events, channels and lambdas in place of the heartbeat, Falco and proxy, while the last test
 * runs runProxy on a real proxy.
 */
#include "agent/run.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/select.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownRuntime, StopsHeartbeatThenFalcoThenProxyAndReturnsTheProxyResult) {
  std::vector<std::string> order;
  std::mutex mu;
  // Called from three different tasks, hence the lock.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  base::Event heartbeatDone;
  base::Chan<base::Result<>> proxyResult(1);
  auto [proxyCtx, cancelProxy] = base::WithCancel(base::Background());
  // The proxy reports once its context ends, as the real one does after closing its senders.
  base::Task proxy = base::Go("proxy", [&, ctx = proxyCtx] {
    (void)base::SelectFirst({&ctx.DoneEvent()});
    // Noted before the result is sent, so the list is complete once shutdownRuntime returns.
    note("proxy");
    (void)proxyResult.TrySend(base::Result<>(base::Fail("close failed")));
  });
  base::Task heartbeat = base::Go("heartbeat", [&] {
    note("heartbeat");
    heartbeatDone.Fire();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  base::Task task;
  auto r = shutdownRuntime(ctx, heartbeatDone, [&] { note("falco"); }, cancelProxy, proxyResult, task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "close failed");
  EXPECT_EQ(order, (std::vector<std::string>{"heartbeat", "falco", "proxy"}));
  cancel();
}

// With heartbeatDone unfired, the shutdown task blocks at its first step and the 50ms limit wins.
TEST(ShutdownRuntime, GivesUpAtItsLimitWhileTheShutdownGoesOn) {
  base::Event heartbeatDone;  // never fired while the limit runs
  base::Chan<base::Result<>> proxyResult(1);
  std::atomic<bool> falcoStopped{false};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  base::Task task;
  // The empty cancelProxy stops nothing, so the test must supply the proxy result itself.
  auto r = shutdownRuntime(ctx, heartbeatDone, [&] { falcoStopped = true; }, [] {}, proxyResult, task);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kDeadlineExceeded));
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(falcoStopped);
  // Let the task finish so the test can join it.
  heartbeatDone.Fire();
  ASSERT_TRUE(proxyResult.TrySend(base::Result<>()));
  // The task still refers to heartbeatDone, proxyResult and falcoStopped, so it must end before
  // they go out of scope.
  task.Join();
  EXPECT_TRUE(falcoStopped);
  cancel();
}

TEST(RunProxy, AFailingProxyCancelsTheRootAndReportsOnce) {
  base::LogCapture logs;
  // Port -1 cannot be listened on, so Start fails at once.
  auto proxy = intake::NewProxy(-1, {});
  auto [root, cancelRoot] = base::WithCancel(base::Background());
  base::Chan<base::Result<>> result(1);
  runProxy(base::Background(), *proxy, cancelRoot, result);
  EXPECT_TRUE(root.Done());
  auto got = result.TryRecv();
  ASSERT_TRUE(got);
  // The outer check was for a queued value; this one is for the failure inside it.
  ASSERT_FALSE(*got);
  EXPECT_TRUE(logs.Contains("Falco proxy error: "));
}

}  // namespace
}  // namespace orv::agent
