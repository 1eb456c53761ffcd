#include "intake/refusal_log.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/task.h"

namespace orv::intake {
namespace {

using namespace std::chrono_literals;

// At most one line a minute per refused user, the first at once, the rest added up; nothing while quiet.
TEST(RefusalLog, OneLineAMinuteWithTheCount) {
  base::LogCapture logs;
  base::FakeClock clock;
  RefusalLog log(clock);
  auto [ctx, stop] = base::WithCancel(base::Background());
  base::Task run = base::Go("refusals", [&, c = ctx] { log.Run(c); });
  auto waitCtx = [] { return base::WithTimeout(base::Background(), 10s).first; };

  log.Refused("uid 1000");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"proxy: refused 1 connection(s) from uid 1000"});
  for (int i = 0; i < 41; ++i) log.Refused("uid 1000");
  log.Refused("uid 33");
  ASSERT_TRUE(clock.WaitForWatchers(waitCtx(), 1));
  clock.Advance(59s);
  EXPECT_EQ(logs.Lines().size(), 1u);  // not before the minute is up
  clock.Advance(1s);
  ASSERT_TRUE(logs.WaitFor(waitCtx(), "proxy: refused 41 connection(s) from uid 1000"));
  EXPECT_TRUE(logs.WaitFor(waitCtx(), "proxy: refused 1 connection(s) from uid 33"));
  EXPECT_EQ(logs.Lines().size(), 3u);

  // Quiet for over a minute: the next refusal is logged at once again.
  clock.Advance(5min);
  log.Refused("uid 1000");
  EXPECT_EQ(logs.Count("proxy: refused 1 connection(s) from uid 1000"), 2u);
  EXPECT_EQ(logs.Lines().size(), 4u);
  // What is held when the intake stops is logged then.
  log.Refused("uid 1000");
  log.Refused("uid 1000");
  stop();
  run.Join();
  EXPECT_EQ(logs.Lines().back(), "proxy: refused 2 connection(s) from uid 1000");
  EXPECT_EQ(logs.Lines().size(), 5u);
}

}  // namespace
}  // namespace orv::intake
