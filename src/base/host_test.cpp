/*
 * Feeds the parsers literal /proc texts, including malformed ones, then runs the readers on this
 * process and on a pid that cannot exist. Live figures are checked just for plausible bounds,
 * since their values vary.
 */
#include "base/host.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

TEST(Host, MeminfoFieldsInBytes) {
  const char* meminfo =
      "MemTotal:        8052236 kB\n"
      "MemFree:          123456 kB\n"
      "MemAvailable:    4026118 kB\n"
      "Bogus:            12x kB\n";
  EXPECT_EQ(ParseMeminfoBytes(meminfo, "MemTotal"), 8052236ull * 1024);
  EXPECT_EQ(ParseMeminfoBytes(meminfo, "MemAvailable"), 4026118ull * 1024);
  EXPECT_EQ(ParseMeminfoBytes(meminfo, "Mem"), 0u);        // a prefix is not a key
  EXPECT_EQ(ParseMeminfoBytes(meminfo, "Bogus"), 0u);      // malformed number
  EXPECT_EQ(ParseMeminfoBytes(meminfo, "SwapTotal"), 0u);  // absent
  EXPECT_EQ(ParseMeminfoBytes("", "MemTotal"), 0u);
  EXPECT_GT(MemTotalBytes(), 0u);
  EXPECT_LE(MemAvailableBytes(), MemTotalBytes());
}

TEST(Host, StatCPUTicksSurviveOddCommandNames) {
  // A command name may contain spaces and parentheses.
  auto ticks = ParseStatCPUTicks("42 (a) b (c) S 1 42 42 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 1 0 9 1 2\n");
  ASSERT_TRUE(ticks) << ticks.error().Text();
  // Counting from the S after the last ')', items 12 and 13 are 250 and 75. Stopping at the first
  // ')' would shift the fields.
  EXPECT_EQ(*ticks, 325u);
  // Four fields follow the name, and 13 are needed to reach stime.
  EXPECT_FALSE(ParseStatCPUTicks("42 (short) S 1 2 3"));
  EXPECT_FALSE(ParseStatCPUTicks("no name at all"));
}

TEST(Host, IOAccountingNeedsBothFigures) {
  auto io = ParseProcIO("rchar: 1048576\nwchar: 9\nsyscr: 4096\nsyscw: 1\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->ReadChars, 1048576u);
  EXPECT_EQ(io->ReadCalls, 4096u);
  // Without syscr the result is an error, not a count of 0.
  EXPECT_FALSE(ParseProcIO("rchar: 5\n"));
}

TEST(Host, OwnProcessFigures) {
  pid_t self = getpid();
  EXPECT_TRUE(ProcessExists(self));
  // Zero is turned down before /proc is looked at.
  EXPECT_FALSE(ProcessExists(0));
  auto cpu = ProcessCPUSeconds(self);
  ASSERT_TRUE(cpu) << cpu.error().Text();
  // A young process may not have used a full clock tick yet, so 0 is allowed.
  EXPECT_GE(*cpu, 0.0);
  auto rss = ProcessRSSBytes(self);
  ASSERT_TRUE(rss) << rss.error().Text();
  EXPECT_GT(*rss, 0u);
  auto io = ProcessReadIO(self);
  ASSERT_TRUE(io) << io.error().Text();
  EXPECT_GT(io->ReadCalls, 0u);  // reading /proc itself counts
  EXPECT_GE(ProcessorsInAffinitySet(), 1);
  auto name = HostName();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

TEST(Host, GoneProcessFailsEachFigure) {
  // Pid numbers above the kernel's maximum (4194304) never exist.
  const pid_t gone = 99999999;
  EXPECT_FALSE(ProcessExists(gone));
  EXPECT_FALSE(ProcessCPUSeconds(gone));
  EXPECT_FALSE(ProcessRSSBytes(gone));
  EXPECT_FALSE(ProcessReadIO(gone));
}

}  // namespace
}  // namespace orv::base
