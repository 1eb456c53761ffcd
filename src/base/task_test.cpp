#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "base/logger.h"
#include "base/select.h"
#include "base/signals.h"
#include "base/timer.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Go, RunsNamedAndJoinsOnDestruction) {
  std::string name;
  int result = 0;
  {
    Task t = Go("named-task-long-name", [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      result = 42;
    });
    EXPECT_EQ(t.Name(), "named-task-long-name");
  }
  EXPECT_EQ(result, 42);
  EXPECT_EQ(name, "named-task-long");
}

TEST(Go, EscapingExceptionIsLoggedAndCancelsTheRoot) {
  SetLogDestinations({});
  LogCapture capture;
  auto [root, cancel] = WithCancel(Background());
  Task t = Go("upload", [] { throw std::runtime_error("boom"); }, cancel);
  EXPECT_EQ(SelectFirst({&t.Ended()}), 0u);
  t.Join();
  EXPECT_TRUE(root.Done());
  EXPECT_TRUE(capture.Contains("Task upload failed: boom"));
  SetLogDestinations({STDERR_FILENO});
}

TEST(Go, NormalReturnDoesNotCancel) {
  auto [root, cancel] = WithCancel(Background());
  Task t = Go("quiet", [] {}, cancel);
  t.Join();
  EXPECT_TRUE(t.Ended().Ready());
  EXPECT_FALSE(root.Done());
}

TEST(Defer, RunsOnScopeExit) {
  int runs = 0;
  {
    Defer d{[&] { ++runs; }};
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(SignalWatcher, DeliversBlockedSigtermToTheCallback) {
  ASSERT_TRUE(BlockTermSignals());
  auto [root, cancel] = WithCancel(Background());
  std::atomic<int> got{0};
  auto watcher = SignalWatcher::Start([&, cancel = cancel](int signo) {
    got = signo;
    cancel();
  });
  ASSERT_TRUE(watcher);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  Timer limit(10s);
  ASSERT_EQ(SelectFirst({&root.DoneEvent(), &limit}), 0u);
  EXPECT_EQ(got.load(), SIGTERM);
  watcher->reset();  // stops and joins without another signal
}

}  // namespace
}  // namespace orv::base
