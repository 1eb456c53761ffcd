/*
 * Checks threads started by Go, Defer, repeated Crew runs and the signal watcher. Values written
 * on other threads are atomics, or are read only after a join. The watcher test sends a real
 * SIGTERM to its own process.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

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
    // The inner scope makes the Task's destructor join, so name and result are complete when read
    // below.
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
  // Ended fires after the failure callback has run, so the root is already cancelled by then.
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

TEST(Crew, RunsEveryPartOnceRunAfterRun) {
  Crew crew("crew-test", 3);
  // One part runs inline and 7 starts the helpers; 0 returns at once, and 200 and 5 reuse the same
  // helpers.
  for (std::size_t parts : {1, 7, 0, 200, 5}) {
    std::vector<std::atomic<int>> runs(parts);
    crew.Run(parts, [&](std::size_t k) { ++runs[k]; });
    for (std::size_t k = 0; k < parts; ++k) EXPECT_EQ(runs[k].load(), 1) << parts << " parts, part " << k;
  }
}

TEST(Crew, RedoesOnTheCallerWhatRanOutOfMemoryOnAHelperAndPassesOnTheCallersFailure) {
  const auto caller = std::this_thread::get_id();
  Crew crew("crew-test", 3);
  std::vector<std::atomic<int>> done(60);
  crew.Run(done.size(), [&](std::size_t k) {
    // Throws before counting, so the caller's repeat brings an even part to exactly 1.
    if (std::this_thread::get_id() != caller && k % 2 == 0) throw std::bad_alloc();
    ++done[k];
  });
  for (std::size_t k = 0; k < done.size(); ++k) EXPECT_EQ(done[k].load(), 1) << "part " << k;

  // Helpers hold their parts until the caller's fails, so the caller is sure to take one.
  std::atomic<bool> callerFailed{false};
  auto failOnCaller = [&](std::size_t) {
    if (std::this_thread::get_id() == caller) {
      // Set before the throw: Run waits for parts under way, and the helpers spin until they see
      // this flag.
      callerFailed = true;
      throw std::runtime_error("part failed");
    }
    while (!callerFailed) std::this_thread::yield();
  };
  EXPECT_THROW(crew.Run(60, failOnCaller), std::runtime_error);
  std::atomic<int> after{0};
  crew.Run(10, [&](std::size_t) { ++after; });  // the crew still works
  EXPECT_EQ(after.load(), 10);
}

TEST(SignalWatcher, DeliversBlockedSigtermToTheCallback) {
  // Must come first: the default action of an unblocked SIGTERM would end the test process. The
  // watcher's thread inherits the mask.
  ASSERT_TRUE(BlockTermSignals());
  auto [root, cancel] = WithCancel(Background());
  std::atomic<int> got{0};
  auto watcher = SignalWatcher::Start([&, cancel = cancel](int signo) {
    // Stored before cancel, so the value is in place once the root is done.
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
