/*
 * Checks the cpu.max parser against a table of texts, and the processor count against an affinity
 * mask that the test narrows and then restores.
 */
#include "base/cpus.h"

#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

TEST(CpuMaxLimit, ReadsQuotaOverPeriodAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"max 100000\n", std::nullopt},
           {"max 100000", std::nullopt},
           {"200000 100000\n", 2.0},
           {"150000 100000", 1.5},
           {"50000 100000\n", 0.5},
           {"1000 1000", 1.0},
           {"400000 100000 \n", 4.0},
           // Not the kernel's form: no limit read from it.
           {"", std::nullopt},
           {"\n", std::nullopt},
           {"100000", std::nullopt},
           {"100000 0", std::nullopt},
           {"0 100000", std::nullopt},
           {"-1 100000", std::nullopt},
           {"1.5 100000", std::nullopt},
           {"abc 100000", std::nullopt},
           {"100000 max", std::nullopt},
           {"100000  100000", std::nullopt},
       }) {
    EXPECT_EQ(CpuMaxLimit(c.text), c.want) << "\"" << c.text << "\"";
  }
}

TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int all = UsableCpus();
  EXPECT_GE(all, 1);
  // Only an upper bound, since a cgroup quota may lower the count below the mask.
  EXPECT_LE(all, CPU_COUNT(&saved));
  // Down to one processor of those allowed: one, whatever the machine has.
  cpu_set_t one;
  // The single processor is taken from the saved mask, because one outside the allowed set could
  // be refused.
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &saved)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // An EXPECT, not an ASSERT: a failure here must not skip the restoring call below, or later
  // tests in this thread would stay on one processor.
  EXPECT_EQ(UsableCpus(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(UsableCpus(), all);
}

}  // namespace
}  // namespace orv::base
