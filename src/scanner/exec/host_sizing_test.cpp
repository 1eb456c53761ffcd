/*
 * Tests the CPU allowance, the environment lookup, the systemd checks and SystemHost. The first
 * two run on literal inputs, and the systemd checks read a temporary directory through their path
 * parameters, so process 1 of the test machine plays no part. The SystemHost tests do read the
 * machine, one of them with environ swapped while the host is constructed.
 */
#include "scanner/exec/host_sizing.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace orv::scanner::exec {
namespace {

TEST(CpuAllowance, DefaultShareAndRequestsAreClamped) {
  struct Case {
    int64_t requested, processors, want;
  };
  // 11 and 12 sit on either side of a step in the quarter share (2, then 3), 255 and 256 do so
  // just at the cap of 64, and -3 counts as no request.
  for (const Case& c : std::initializer_list<Case>{
           // the default share
           {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 2}, {0, 7, 2}, {0, 11, 2}, {0, 12, 3}, {0, 16, 4},
           {0, 64, 16}, {0, 255, 63}, {0, 256, 64}, {0, 1024, 64}, {-3, 8, 2},
           // explicit requests: limited to the processors, then to 64
           {5, 4, 4}, {100, 128, 64}, {1, 32, 1}, {3, 8, 3},
           // a processor count that could not be read still allows one
           {0, 0, 1}, {4, 0, 1}})
    EXPECT_EQ(cpuAllowanceFor(c.requested, c.processors), c.want)
        << "requested " << c.requested << " on " << c.processors;
}

// Real figures differ between machines, so only bounds and their relation are checked.
TEST(SystemHost, ReadsThisMachine) {
  SystemHost host;
  EXPECT_TRUE(host.LookPath("sh").has_value());
  EXPECT_FALSE(host.LookPath("no-such-program-orv").has_value());
  EXPECT_GE(host.Processors(), 1);
  EXPECT_GT(host.TotalMemory(), 0u);
  EXPECT_LE(host.AvailableMemory(), host.TotalMemory());
}

}  // namespace
}  // namespace orv::scanner::exec

namespace orv::scanner::exec {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void writeFile(const std::string& path, std::string_view text, std::filesystem::perms mode) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes; opening it again truncates what the previous case wrote.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
  }
  testing::TempDir tmp_{"orv-exec"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.String();
};

using Systemd = TempDir;
TEST_F(Systemd, ProcessOneCommAndRuntimeDir) {
  using std::filesystem::perms;
  struct Case {
    std::string_view comm;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"systemd\n", true}, {"  systemd \t\n", true}, {"init\n", false}, {"systemd-x\n", false}, {"", false}}) {
    writeFile(dir_ + "/comm", c.comm, perms::owner_read | perms::owner_write);
    EXPECT_EQ(pid1IsSystemd(dir_ + "/comm"), c.want) << c.comm;
  }
  EXPECT_FALSE(pid1IsSystemd(dir_ + "/missing"));
  EXPECT_TRUE(hasSystemdRuntimeDir(dir_));
  EXPECT_FALSE(hasSystemdRuntimeDir(dir_ + "/missing"));
}

TEST(EnvValue, FirstExactNameWins) {
  // PATHX=1 and the bare PATH come first to show that neither a longer name nor a missing '='
  // counts as a match.
  std::vector<std::string> env{"PATHX=1", "PATH", "PATH=/a", "PATH=/b", "path=/c"};
  EXPECT_EQ(envValue(env, "PATH"), "/a");
  EXPECT_EQ(envValue(env, "path"), "/c");
  EXPECT_EQ(envValue(env, "HOME"), "");
}

}  // namespace
}  // namespace orv::scanner::exec

extern char** environ;

namespace orv::scanner::exec {
namespace {

TEST(SystemHost, KeepsTheFirstEntryOfANameAsGetenvDoes) {
  char a[] = "GOMAXPROCS=3", b[] = "PATH=/usr/bin:/bin", c[] = "GOMAXPROCS=", d[] = "BARE", e[] = "gomaxprocs=1";
  char* fake[] = {a, b, c, d, e, nullptr};
  char** saved = environ;
  environ = fake;
  SystemHost host;
  // Put back before the assertions, so nothing later sees pointers to this test's local arrays;
  // host holds its own copies.
  environ = saved;
  EXPECT_EQ(host.Environ(), (std::vector<std::string>{"GOMAXPROCS=3", "PATH=/usr/bin:/bin", "BARE", "gomaxprocs=1"}));
  EXPECT_TRUE(host.LookPath("sh").has_value());
}

}  // namespace
}  // namespace orv::scanner::exec
