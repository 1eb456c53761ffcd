/*
 * Checks how memory, processors and settings turn into the Syft command line, without starting a
 * process. The tests that need a host fill a FakeHost, call one function and compare exact text or
 * whole argument vectors, so argument order is checked too. The sizing tables come first; the
 * whole-command tests build on the same sizes, such as an allowance of 2 giving CPU set 0,1 and
 * two tasks on the default host.
 */
#include "scanner/exec/syft_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

#include "scanner/exec/fake_host.h"

namespace orv::scanner::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// Rows sit on and beside the limits: 4 GiB total and 2 GiB available for more than one task, 1 GiB
// total and 512 MiB available for the catalogers override. A value equal to the limit counts as
// enough; one byte less, as in 2 * G - 1, drops to one task.
TEST(Sizing, MemoryAndProcessorsDecideParallelismCpuSetAndOverride) {
  constexpr uint64_t G = kTestGiB;
  constexpr uint64_t M = kTestMiB;
  struct Case {
    std::string_view name;
    uint64_t total, available;
    int64_t processors, maxCPUs;
    int64_t wantTasks;
    std::string_view wantCPUSet;
    bool wantOverride;
  };
  // With enough memory the counts fit one task per 2 GiB available, rounded down and capped by the
  // allowance: 6 GiB gives 3, 9 GiB gives 4, and 100 GiB stops at the 6 processors. Such a host
  // gets at least two, even at 3 GiB with an allowance of 1, unless MaxCPUs itself is 1.
  for (const Case& c : std::initializer_list<Case>{
           {"total just under 4 GiB", 4 * G - 100 * M, 3 * G, 64, 0, 1, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", false},
           {"16 GiB, 10 available, 8 processors", 16 * G, 10 * G, 8, 0, 2, "0,1", false},
           {"64 GiB, 6 available, 32 processors", 64 * G, 6 * G, 32, 0, 3, "0,1,2,3,4,5,6,7", false},
           {"allowance 1, no MaxCPUs: two tasks", 16 * G, 3 * G, 2, 0, 2, "0", false},
           {"allowance 1 by MaxCPUs: one task", 16 * G, 3 * G, 2, 1, 1, "0", false},
           {"exactly 4 GiB and 2 GiB available", 4 * G, 2 * G, 16, 0, 2, "0,1,2,3", false},
           {"available just under 2 GiB", 64 * G, 2 * G - 1, 16, 0, 1, "0,1,2,3", false},
           {"MaxCPUs above the processors", 128 * G, 100 * G, 6, 100, 6, "0,1,2,3,4,5", false},
           {"allowance bounded by memory units", 128 * G, 9 * G, 64, 32, 4, "", false},
           {"total 0.9 GiB", 9 * G / 10, 500 * M, 4, 0, 1, "0,1", true},
           {"400 MiB available on a large host", 256 * G, 400 * M, 64, 0, 1, "", true},
           {"exactly 1 GiB total, 512 MiB available", G, 512 * M, 1, 0, 1, "0", false},
           {"memory unreadable", 0, 0, 8, 0, 1, "0,1", true}}) {
    FakeHost host;
    host.total = c.total;
    host.available = c.available;
    host.processors = c.processors;
    Config config;
    config.MaxCPUs = c.maxCPUs;
    EXPECT_EQ(GetCatalogerTasks(config, host), c.wantTasks) << c.name;
    EXPECT_EQ(GetParallelism(config, host), std::to_string(c.wantTasks)) << c.name;
    // An empty wantCPUSet means the row does not check the set, not that an empty set is expected.
    if (!c.wantCPUSet.empty()) {
      EXPECT_EQ(GetCPUSet(config, host), c.wantCPUSet) << c.name;
    }
    Args catalogers = GetCatalogers({"apk-db-cataloger", "dpkg-db-cataloger"}, host);
    if (c.wantOverride) {
      EXPECT_THAT(catalogers, ElementsAre("--override-default-catalogers", "apk-db-cataloger,dpkg-db-cataloger"))
          << c.name;
    } else {
      EXPECT_TRUE(catalogers.empty()) << c.name;
    }
  }
}

TEST(Sizing, OverrideIsPassedEvenForAnEmptyList) {
  FakeHost host;
  // A total of 0 counts as low memory and turns the override on; the empty list then becomes an
  // empty value, so the flag keeps its argument.
  host.total = 0;
  EXPECT_THAT(GetCatalogers({}, host), ElementsAre("--override-default-catalogers", ""));
}

TEST(Verbosity, DebugDiagnosticsAndSyftLogLevel) {
  struct Case {
    bool debug, diagnostics;
    std::vector<std::string> env;
    Args want;
  };
  // Without debug the answer is --quiet whatever the other inputs are. With debug, -v gives way to
  // diagnostics or to a SYFT_LOG_LEVEL with a value; an empty value or a lower-case name does not
  // count.
  for (const Case& c : std::initializer_list<Case>{
           {false, false, {}, {"--quiet"}},
           {false, true, {"SYFT_LOG_LEVEL=debug"}, {"--quiet"}},
           {true, true, {}, {}},
           {true, false, {"SYFT_LOG_LEVEL=debug"}, {}},
           {true, false, {"SYFT_LOG_LEVEL="}, {"-v"}},
           {true, false, {"syft_log_level=debug"}, {"-v"}},
           {true, false, {}, {"-v"}}}) {
    FakeHost host;
    host.env = c.env;
    EXPECT_EQ(GetVerbosityArgs(c.debug, c.diagnostics, host), c.want)
        << c.debug << c.diagnostics << (c.env.empty() ? "" : c.env[0]);
  }
}

TEST(SelectCatalogers, JoinsWithoutTouchingNames) {
  struct Case {
    std::string_view select;
    Args removals, additions;
    std::string_view want;
  };
  // An empty select text adds no leading comma, so one removal gives -x rather than ,-x. The last
  // row keeps its spaces and its repeated name.
  for (const Case& c : std::initializer_list<Case>{
           {"alpha,beta", {"gamma"}, {"delta", "epsilon"}, "alpha,beta,-gamma,+delta,+epsilon"},
           {"", {}, {}, ""},
           {"", {"x"}, {}, "-x"},
           {"", {}, {"y"}, "+y"},
           {" a , a ", {"a", "a"}, {}, " a , a ,-a,-a"}})
    EXPECT_EQ(BuildSelectCatalogers(c.select, c.removals, c.additions), c.want) << c.want;
}

TEST(SyftCommand, SystemdScopeForTheFirstAttemptTasksetForTheRetry) {
  FakeHost host;  // 16 GiB, 10 available, 8 processors: allowance 2, two tasks
  host.systemd = true;
  Config config;
  SyftRequest request;
  request.SbomPath = "SBOM_FILE";
  auto first = GetSyftCommand(request, OSConfig{}, config, host);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_THAT(first->Args, ElementsAreArray<std::string>(
                               {"systemd-run", "--scope", "-p", "Nice=19", "-p", "CPUAffinity=0,1", "-p",
                                "MemoryHigh=1G", "-p", "MemoryMax=2G", "/opt/orvane-scanner-1.5.3/syft", "/",
                                "--output", "syft-json=SBOM_FILE", "--quiet", "--parallelism", "2"}));
  EXPECT_EQ(first->Path, "systemd-run");
  EXPECT_FALSE(first->Env.has_value());

  // Only Retry changes on the same host: the wrapper differs, while everything from the syft path
  // onward stays the same. The taskset arguments have no counterpart to MemoryHigh and MemoryMax.
  request.Retry = true;
  auto retry = GetSyftCommand(request, OSConfig{}, config, host);
  ASSERT_TRUE(retry.has_value());
  EXPECT_THAT(retry->Args, ElementsAreArray<std::string>({"taskset", "-c", "0,1", "nice", "-n", "19",
                                                          "/opt/orvane-scanner-1.5.3/syft", "/", "--output",
                                                          "syft-json=SBOM_FILE", "--quiet", "--parallelism",
                                                          "2"}));

  host.systemd = false;
  request.Retry = false;
  auto noSystemd = GetSyftCommand(request, OSConfig{}, config, host);
  ASSERT_TRUE(noSystemd.has_value());
  EXPECT_EQ(noSystemd->Args, retry->Args);
  EXPECT_EQ(noSystemd->Path, "taskset");
}

TEST(SyftCommand, ArgumentOrderWithEverySetting) {
  FakeHost host;
  host.total = 900 * kTestMiB;  // low memory: the override and one task
  host.processors = 2;
  // A named log level suppresses -v even with Debug set, so no verbosity argument stands between
  // --output and --parallelism below.
  host.env = {"SYFT_LOG_LEVEL=info"};
  Config config;
  OSConfig os{.DefaultExcludes = {"./proc/**"},
              .OSCatalogers = {"dpkg-db-cataloger", "rpm-db-cataloger"},
              .RemoveCatalogers = {"rpm-archive-cataloger"},
              .AddCatalogers = {"extra"}};
  SyftRequest request;
  request.SbomPath = "/r/sbom-1.json";
  request.SelectCatalogers = "a,b";
  request.Debug = true;
  auto cmd = GetSyftCommand(request, os, config, host);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_THAT(cmd->Args,
              ElementsAreArray<std::string>({"taskset", "-c", "0", "nice", "-n", "19",
                                             "/opt/orvane-scanner-1.5.3/syft", "/", "--output",
                                             "syft-json=/r/sbom-1.json", "--parallelism", "1",
                                             "--override-default-catalogers", "dpkg-db-cataloger,rpm-db-cataloger",
                                             "--select-catalogers", "a,b,-rpm-archive-cataloger,+extra"}));
}

// A first attempt on a systemd host would run under systemd-run, yet it still fails here when
// taskset or nice is missing. With both missing, taskset is the one reported, because it is looked
// up first.
TEST(SyftCommand, BothWrappersMustBeOnThePath) {
  struct Case {
    std::set<std::string, std::less<>> programs;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{{{"nice", "systemd-run"}, "taskset not found in PATH"},
                                                   {{"taskset", "systemd-run"}, "nice not found in PATH"},
                                                   {{}, "taskset not found in PATH"}}) {
    FakeHost host;
    host.systemd = true;
    host.programs = c.programs;
    auto cmd = GetSyftCommand(SyftRequest{}, OSConfig{}, Config{}, host);
    ASSERT_FALSE(cmd.has_value());
    EXPECT_EQ(cmd.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace orv::scanner::exec
