/*
 * Tests for the sampling, its wording and the background task that repeats it. Two of the task
 * tests drive a fake clock: they advance it, wait until an expected log line appears, and stop the
 * handle before reading the samples, because a tick logs first and adds its sample last. Two
 * others run on the real clock to cover a stop before the first tick and a very short interval.
 * Forked children that have exited play the process that is gone.
 */
#include "scanner/observe/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "base/context.h"
#include "base/logger.h"

namespace orv::scanner::observe {
namespace {

using namespace std::chrono_literals;

TEST(Describe, ShowsOnlyMeasuredFigures) {
  // The braces fill processSample in order: CPU, RSS, read MiB, read ops, then the three flags.
  // Unflagged figures must stay out of the text even when they are not 0.
  struct Case {
    processSample s;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{1513.2, 812, 301, 4096, true, true, true}, " (cpu 25m13s, rss 812MiB, read 301MiB in 4096 ops)"},
           {{0, 0, 0, 0, false, false, false}, ""},
           {{0, 0, 0, 0, true, true, true}, " (cpu 0s, rss 0MiB, read 0MiB in 0 ops)"},
           {{59.5, 40, 7, 9, true, true, false}, " (cpu 1m0s, rss 40MiB)"},
           {{3.0, 40, 7, 9, false, false, true}, " (read 7MiB in 9 ops)"},
           {{1e300, 0, 0, 0, true, false, false}, " (cpu 2555555h33m20s)"}})
    EXPECT_EQ(describe(c.s), c.want);
}

TEST(Describe, CollectorFigures) {
  EXPECT_EQ(describeGC(std::optional<gcSummary>{}), "");
  EXPECT_EQ(describeGC(static_cast<const gcWatcher*>(nullptr)), "");
  EXPECT_EQ(describeGC(gcSummary{12, 3, 4, 20, 41}),
            "12 cycles, 3% of the run so far across 4 processors, live heap 20MiB against a 41MiB goal");
  gcWatcher watcher;
  EXPECT_EQ(describeGC(&watcher), "");
  // The live heap is the last of the three sizes in 9->10->5, and the processor count is the 8
  // before P.
  std::string_view line = "gc 7 @1.5s 2%: 0.1+1+0.2 ms clock, 0.1+0/1/2+0.3 ms cpu, 9->10->5 MB, 11 MB goal, 0 MB stacks, 0 MB globals, 8 P\n";
  (void)watcher.Write(line);
  EXPECT_EQ(describeGC(&watcher),
            "7 cycles, 2% of the run so far across 8 processors, live heap 5MiB against a 11MiB goal");
}

TEST(ProgressLog, KeepsAtMost1024Samples) {
  progressLog log;
  for (int i = 0; i < 1025; ++i) {
    progressSample s;
    s.ElapsedSeconds = i;
    log.add(s);
  }
  // The values run from 0 to 1024, so it is the newest, 1024, that found no room.
  auto [samples, dropped] = log.Samples();
  ASSERT_EQ(samples.size(), 1024u);
  EXPECT_EQ(samples.front().ElapsedSeconds, 0);
  EXPECT_EQ(samples.back().ElapsedSeconds, 1023);
  EXPECT_EQ(dropped, 1);
}

TEST(SampleProcess, ThisProcessAndOneThatIsGone) {
  processSample self = sampleProcess(getpid());
  EXPECT_TRUE(self.hasCPU);
  EXPECT_TRUE(self.hasMemory);
  EXPECT_TRUE(self.hasIO);
  EXPECT_GT(self.RSSMB, 0u);
  EXPECT_GT(self.ReadOps, 0u);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Until it is reaped, the child stays a zombie whose id still exists.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  processSample gone = sampleProcess(child);
  EXPECT_FALSE(gone.hasCPU || gone.hasMemory || gone.hasIO);
  EXPECT_EQ(gone.CPUSeconds, 0);
  EXPECT_EQ(gone.RSSMB, 0u);
  EXPECT_EQ(gone.ReadOps, 0u);
}

TEST(LogScanProgress, TicksEveryIntervalUntilStopped) {
  base::LogCapture logs;
  base::FakeClock clock;
  capture::tailWriter tail(65536);
  gcWatcher gc;
  progressLog log;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  base::Clock::TimePoint start = clock.Now();

  auto stop = logScanProgress(getpid(), start, tail, &gc, log, 10min, clock);
  // A 25-minute attempt: the output moves on between the ticks.
  (void)tail.Write("step 1\n");
  clock.Advance(10min);
  // Waiting here lets the first tick read the tail before "step 2" is written to it.
  ASSERT_TRUE(logs.WaitFor(ctx, "Last scan output: step 1").has_value());
  (void)tail.Write("step 2\r\ngc 3 @2.0s 1%: x, 4->4->2 MB, 5 MB goal, 2 P\n");
  (void)gc.Write("gc 3 @2.0s 1%: x, 4->4->2 MB, 5 MB goal, 2 P\n");
  clock.Advance(10min);
  ASSERT_TRUE(logs.WaitFor(ctx, "Last scan output: step 2").has_value());
  // This brings the clock to 25 minutes, short of the third tick at 30, so exactly two samples are
  // due.
  clock.Advance(5min);
  // The second tick may still be adding its sample after its last log line; stop returns once that
  // is done.
  stop();
  cancel();

  auto [samples, dropped] = log.Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(samples[0].ElapsedSeconds, 600);
  EXPECT_EQ(samples[1].ElapsedSeconds, 1200);
  EXPECT_EQ(samples[0].Task, "step 1");
  // The carriage return and the collector line after "step 2" must not show up in the task text.
  EXPECT_EQ(samples[1].Task, "step 2");
  // (Whether the first sample saw the collector line written just after its log lines is a race; the
  // log lines themselves show the first tick had none.)
  EXPECT_EQ(samples[1].GC, (gcSummary{3, 1, 2, 2, 5}));
  EXPECT_TRUE(samples[0].hasCPU && samples[0].hasMemory);

  std::vector<std::string> lines = logs.Lines();
  std::vector<std::string> progress;
  for (const std::string& l : lines) {
    if (l.starts_with("Scan still running") || l.starts_with("Collector so far") || l.starts_with("Last scan"))
      progress.push_back(l);
  }
  // Two lines come from the first tick and three from the second, which also has collector figures
  // to log.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_THAT(progress[0], ::testing::StartsWith("Scan still running after 10m0s (cpu "));
  EXPECT_EQ(progress[1], "Last scan output: step 1");
  EXPECT_THAT(progress[2], ::testing::StartsWith("Scan still running after 20m0s (cpu "));
  EXPECT_EQ(progress[3],
            "Collector so far: 3 cycles, 1% of the run so far across 2 processors, live heap 2MiB against a 5MiB goal");
  EXPECT_EQ(progress[4], "Last scan output: step 2");
}

TEST(LogScanProgress, ChildGoneAndOnlyCollectorOutput) {
  base::LogCapture logs;
  base::FakeClock clock;
  capture::tailWriter tail(65536);
  gcWatcher gc;  // has seen no collector line
  progressLog log;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  (void)tail.Write("gc 1 @0.1s 0%: x\n  \n");

  // Starting 5 seconds before the clock's present makes the first tick fall at 10m5s, or 605
  // seconds.
  auto stop = logScanProgress(child, clock.Now() - 5s, tail, &gc, log, 10min, clock);
  clock.Advance(10min);
  ASSERT_TRUE(logs.WaitFor(ctx, "Scan still running after").has_value());
  stop();
  stop();  // a second stop is harmless

  EXPECT_TRUE(logs.Contains("Scan still running after 10m5s"));
  for (const std::string& l : logs.Lines()) {
    if (l.starts_with("Scan still running")) {
      EXPECT_EQ(l, "Scan still running after 10m5s");
    }
    EXPECT_FALSE(l.starts_with("Last scan output"));
    EXPECT_FALSE(l.starts_with("Collector so far"));
  }
  auto [samples, dropped] = log.Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].ElapsedSeconds, 605);
  // The tail held just a collector line and a blank one, and neither counts as output.
  EXPECT_EQ(samples[0].Task, "");
  EXPECT_FALSE(samples[0].GC.has_value());
  EXPECT_FALSE(samples[0].hasCPU || samples[0].hasMemory || samples[0].hasIO);
}

TEST(LogScanProgress, StopBeforeTheFirstTickOnTheRealClock) {
  capture::tailWriter tail(64);
  progressLog log;
  auto stop = logScanProgress(getpid(), std::chrono::steady_clock::now(), tail, nullptr, log, 1h);
  // The first tick is an hour away, so this returns promptly only if the event wakes the task.
  stop();
  EXPECT_TRUE(log.Samples().first.empty());
}

TEST(LogScanProgress, MillisecondIntervalOnTheRealClock) {
  base::LogCapture logs;
  capture::tailWriter tail(64);
  progressLog log;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  {
    auto stop = logScanProgress(getpid(), std::chrono::steady_clock::now(), tail, nullptr, log, 2ms);
    ASSERT_TRUE(logs.WaitFor(ctx, "Scan still running after 0s").has_value());
  }  // leaving the scope stops the task
  auto [samples, dropped] = log.Samples();
  EXPECT_GE(samples.size(), 1u);
  size_t after = samples.size();
  // With the task joined nothing adds samples any more, so a second reading has the same size.
  EXPECT_EQ(log.Samples().first.size(), after);
}

}  // namespace
}  // namespace orv::scanner::observe
