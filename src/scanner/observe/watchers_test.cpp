/*
 * Checks the duration and whole-number parsers on their own, then drives both watchers through
 * Write with literal log text and compares what their readers return. The watcher tests rely on
 * state building up in one object, so the order of the Write calls within a test matters.
 * Cataloging starts are tested with a clock moved by hand, which makes the expected times exact.
 */
#include "scanner/observe/watchers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scanner/observe/lines.h"

namespace orv::scanner::observe {
namespace {

using namespace std::chrono_literals;

// A bare zero, signed or not, is the one number accepted without a unit; "1" and "00" are refused.
// The limits are those of a signed 64-bit nanosecond count: 2562047h47m16.854775807s is exactly
// the maximum, so 2562048h gives no value.
TEST(ParseDuration, Notation) {
  struct Case {
    std::string_view in;
    std::optional<std::chrono::nanoseconds> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0ns},
           {"-0", 0ns},
           {"+0", 0ns},
           {"1.24s", 1240ms},
           {"350ms", 350ms},
           {"2m3.05s", 123050ms},
           {"1h2m3s", 3723s},
           {"1.5h", 90min},
           {".5s", 500ms},
           {"5.s", 5s},
           {"-1.5s", -1500ms},
           {"+3us", 3us},
           {"3\xC2\xB5s", 3us},  // micro sign
           {"3\xCE\xBCs", 3us},  // Greek small mu
           {"7ns", 7ns},
           {"1.0000000001s", 1s},  // below a nanosecond is dropped
           {"9223372036854775807ns", std::chrono::nanoseconds::max()},
           {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
           {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
           {"0.1234567890123456789012345s", 123456789ns},  // long fractions stop gaining precision
           {"9223372036854775808ns", std::nullopt},
           {"2562048h", std::nullopt},
           {"99999999999999999999s", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {"soon", std::nullopt},
           {"1", std::nullopt},
           {"00", std::nullopt},
           {"1d", std::nullopt},
           {".s", std::nullopt},
           {"1.5sx", std::nullopt},
           {"1s 2s", std::nullopt},
           {"--1s", std::nullopt},
           {"1S", std::nullopt},
       }) {
    EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
  }
}

// Zero stands for both a real 0 and a failed conversion, so callers cannot tell them apart.
// INT64_MAX converts, and one more does not.
TEST(WholeNumber, ZeroWhenItDoesNotConvert) {
  EXPECT_EQ(wholeNumber("42"), 42);
  EXPECT_EQ(wholeNumber("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(wholeNumber("9223372036854775808"), 0);
  EXPECT_EQ(wholeNumber("99999999999999999999999"), 0);
  EXPECT_EQ(wholeNumber(""), 0);
  EXPECT_EQ(wholeNumber("4x"), 0);
}

// A clock the test moves by hand.
struct fakeClock {
  std::chrono::nanoseconds now{0};
  // The returned function reads now through this, so the clock has to outlive the watcher; the
  // tests declare it first for that reason.
  ElapsedClock fn() {
    return [this] { return now; };
  }
};

TEST(TaskWatcher, ReadsTaskFieldsInEitherFormAndOrder) {
  taskWatcher w(nullptr);
  std::string out =
      "level=info msg=\"task completed\" task=alpha elapsed=1.24s\n"
      "level=info msg=\"task completed\" elapsed=\"2m3.05s\" task=\"beta\"\n"
      "task completed task=gamma elapsed=soon\n"
      "task completed task=delta\n"            // no duration: ignored
      "task completed subtask=x elapsed=1s\n"  // no boundary before task
      "task=epsilon elapsed=1s but not completed\n"
      "task completed task=\"\" elapsed=1s\n"  // empty name
      "task completed task=zeta elapsed=1s";   // never terminated
  // Seven-byte pieces cut through markers and fields, so the lines come out right only if the
  // splitter joins text across calls.
  for (size_t i = 0; i < out.size(); i += 7) (void)w.Write(std::string_view(out).substr(i, 7));
  auto [timings, dropped] = w.Timings();
  EXPECT_EQ(dropped, 0);
  // Alpha, beta and gamma remain. Gamma stays although "soon" does not parse, because record needs
  // only a non-empty duration text.
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].Task, "beta");
  EXPECT_EQ(timings[0].Elapsed, "2m3.05s");
  // 2m3.05s is 123.05 seconds, which rounds up to 123.1.
  EXPECT_DOUBLE_EQ(timings[0].Seconds, 123.1);
  EXPECT_EQ(timings[1].Task, "alpha");
  EXPECT_EQ(timings[1].Elapsed, "1.24s");
  EXPECT_DOUBLE_EQ(timings[1].Seconds, 1.2);
  EXPECT_EQ(timings[2].Task, "gamma");
  EXPECT_EQ(timings[2].Elapsed, "soon");
  EXPECT_EQ(timings[2].Seconds, 0);
  EXPECT_FALSE(w.CatalogingStart().second);  // no clock
}

TEST(TaskWatcher, CapCountsDroppedLines) {
  taskWatcher w(nullptr);
  std::string out;
  // The bound is inclusive, so this writes 4097 lines: the last one finds the list full and
  // accounts for the first of the two drops expected below.
  for (size_t i = 0; i <= taskWatcher::kMaxTasks; ++i)
    out += "task completed task=t" + std::to_string(i) + " elapsed=1s\n";
  out += "task completed with nothing else\n";  // full list: counted before the fields are read
  (void)w.Write(out);
  auto [timings, dropped] = w.Timings();
  EXPECT_EQ(timings.size(), taskWatcher::kMaxTasks);
  EXPECT_EQ(dropped, 2);
}

TEST(TaskWatcher, SortsBySecondsThenNameStably) {
  taskWatcher w(nullptr);
  (void)w.Write(
      "task completed task=gamma elapsed=1s\n"
      "task completed task=beta elapsed=3.2s\n"
      "task completed task=alpha elapsed=3.24s\n"
      "task completed task=beta elapsed=3.15s\n");
  auto [timings, dropped] = w.Timings();
  std::vector<std::string> order;
  std::vector<std::string> elapsed;
  for (const auto& t : timings) {
    order.push_back(t.Task);
    elapsed.push_back(t.Elapsed);
  }
  // 3.2s, 3.24s and 3.15s all round to 3.2, so the name decides and alpha comes first. The two
  // beta entries tie on both keys, and only the stable sort keeps 3.2s ahead of 3.15s.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "beta", "gamma"}));
  EXPECT_EQ(elapsed, (std::vector<std::string>{"3.24s", "3.2s", "3.15s", "1s"}));  // arrival order kept
}

TEST(TaskWatcher, CatalogingStartIsTheEarliestTaskStart) {
  fakeClock clock;
  taskWatcher w(clock.fn());
  EXPECT_EQ(w.CatalogingStart(), (std::pair<std::chrono::nanoseconds, bool>{0ns, false}));
  clock.now = 100s;
  (void)w.Write("task completed task=a elapsed=30s\n");
  clock.now = 200s;
  (void)w.Write("task completed task=b elapsed=150s\n");
  (void)w.Write("task completed task=c elapsed=bogus\n");
  // The first task started at 100s - 30s = 70s and the second at 200s - 150s = 50s, which is
  // earlier. The bogus duration contributes no start.
  EXPECT_EQ(w.CatalogingStart(), (std::pair<std::chrono::nanoseconds, bool>{50s, true}));
  clock.now = 210s;
  (void)w.Write("task completed task=d elapsed=1h\n");  // longer than the attempt: start is 0
  EXPECT_EQ(w.CatalogingStart(), (std::pair<std::chrono::nanoseconds, bool>{0ns, true}));
}

TEST(TaskWatcher, AbsurdDurationsDoNotOverflow) {
  fakeClock clock;
  clock.now = 10s;
  taskWatcher w(clock.fn());
  (void)w.Write("task completed task=a elapsed=-2562047h\n");
  auto [at, started] = w.CatalogingStart();
  EXPECT_TRUE(started);
  // Subtracting this negative duration still fits in 64 bits, so the start is simply far beyond
  // the clock's 10s.
  EXPECT_GT(at, 10s);
  (void)w.Write("task completed task=b elapsed=-9223372036854775808ns\n");
  // The most negative duration has no positive counterpart in 64 bits, so noteStart saturates.
  // Both lines still count as timings.
  EXPECT_EQ(w.Timings().first.size(), 2u);
}

TEST(TaskWatcher, LongFieldsAreCut) {
  taskWatcher w(nullptr);
  (void)w.Write("task completed task=" + std::string(100'000, 'n') + " elapsed=1s\n");
  auto [timings, dropped] = w.Timings();
  ASSERT_EQ(timings.size(), 1u);
  // The cut is made after both patterns have matched, so the duration behind the 100,000-character
  // name is still found.
  EXPECT_EQ(timings[0].Task.size(), taskWatcher::kMaxText);
}

TEST(GcWatcher, KeepsTheLatestFigures) {
  gcWatcher w;
  EXPECT_EQ(w.Summary(), std::nullopt);
  (void)w.Write(" gc 1 @0.1s 1%: indented 10->10->5 MB, 6 MB goal, 2 P\n");
  EXPECT_EQ(w.Summary(), std::nullopt);
  (void)w.Write(
      "gc 12 @3.5s 3%: 0.018+1.2+0.004 ms clock, 0.07+0.5/1.1/0+0.01 ms cpu, 40->42->20 MB, 41 MB goal, 0 MB "
      "stacks, 0 MB globals, 4 P\n");
  // The initialiser follows the field order of gcSummary, not that of the line: cycles, percent,
  // processors, live heap, heap goal.
  EXPECT_EQ(w.Summary(), (gcSummary{12, 3, 4, 20, 41}));
  (void)w.Write("gc 13 @4.0s 5%: no heap part here\n");
  EXPECT_EQ(w.Summary(), (gcSummary{13, 5, 4, 20, 41}));
  (void)w.Write("gc 14 @4.5s 6%: 1->2->3 MB, 4 MB goal, 8 P  \t\n");
  EXPECT_EQ(w.Summary(), (gcSummary{14, 6, 8, 3, 4}));
  (void)w.Write("gc 99999999999999999999 @5s 7%: 1->2->99999999999999999999 MB, 4 MB goal, 2 P\n");
  // The oversized cycle count and live heap each turn into 0, while the other figures on the line
  // are taken as usual.
  EXPECT_EQ(w.Summary(), (gcSummary{0, 7, 2, 0, 4}));
  (void)w.Write("gc 15 @5s 8%: 8 P and more\n");  // processors only at the end
  EXPECT_EQ(w.Summary(), (gcSummary{15, 8, 2, 0, 4}));
}

}  // namespace
}  // namespace orv::scanner::observe
