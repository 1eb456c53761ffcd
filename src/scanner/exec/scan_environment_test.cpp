/*
 * Checks the environment a scan's child process gets, using a FakeHost with chosen memory and
 * inherited entries. The steps are covered in order: withholding the token, computing the memory
 * limit, appending the runtime entries, and dropping duplicates for launch. BuildScanEnvironment
 * only appends, so its expected lists may still hold two entries of one name; LaunchEnvironment,
 * tested on a list of its own, settles those.
 */
#include "scanner/exec/scan_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

#include "scanner/exec/fake_host.h"

namespace orv::scanner::exec {
namespace {

using ::testing::ElementsAre;
using Env = std::vector<std::string>;

TEST(ScanEnvironment, WithholdsTheTokenInAnyCaseOnly) {
  FakeHost host;
  // Names are compared whole, so a prefix or suffix keeps an entry; the bare ORVANE_TOKEN stays
  // because without '=' it is never checked.
  host.env = {"PATH=/usr/bin", "ORVANE_TOKEN=secret", "orvane_token=secret2", "Orvane_Token=s3",
              "ORVANE_TOKEN_FILE=/x", "NOEQUALS", "ORVANE_TOKEN", "X_ORVANE_TOKEN=1", "HOME=/root"};
  EXPECT_THAT(scanEnvironment(host),
              ElementsAre("PATH=/usr/bin", "ORVANE_TOKEN_FILE=/x", "NOEQUALS", "ORVANE_TOKEN", "X_ORVANE_TOKEN=1",
                          "HOME=/root"));
}

TEST(ScanEnvironment, MemoryLimitIsFourFifthsCappedAtOneGiB) {
  struct Case {
    uint64_t total;
    std::string_view want;
  };
  // 0.8 of 1024 MiB is 819.2, cut to 819; 1280 MiB is the point where 0.8 reaches the 1024 MiB
  // cap. A total of 1 takes the same path as an unreadable 0, and 0.8 of UINT64_MAX still fits in
  // 64 bits.
  for (const Case& c : std::initializer_list<Case>{{0, "1024MiB"},
                                                   {kTestGiB, "819MiB"},
                                                   {kTestGiB * 5 / 4, "1024MiB"},
                                                   {64 * kTestGiB, "1024MiB"},
                                                   {512 * kTestMiB, "409MiB"},
                                                   {1, "1024MiB"},  // 0.8 bytes truncates to 0
                                                   {2 * kTestMiB, "1MiB"},
                                                   {UINT64_MAX, "1024MiB"}}) {
    FakeHost host;
    host.total = c.total;
    EXPECT_EQ(GetScanMemoryLimit(host), c.want) << c.total;
  }
}

TEST(ScanEnvironment, RuntimeEntriesFollowWhatTheScannerInherited) {
  struct Case {
    std::string_view name;
    Env inherited;
    bool diagnostics;
    Env want;  // the entries after the inherited ones
  };
  // An inherited variable that is set but empty counts as unset, so the new entry is added after
  // it. An inherited gctrace=0 is enough to suppress the GODEBUG entry.
  for (const Case& c : std::initializer_list<Case>{
           {"nothing inherited", {}, false, {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2", "GODEBUG=gctrace=1"}},
           {"diagnostics", {}, true,
            {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2", "GODEBUG=gctrace=1", "SYFT_LOG_LEVEL=trace"}},
           {"inherited GOMAXPROCS kept", {"GOMAXPROCS=3"}, false, {"GOMEMLIMIT=1024MiB", "GODEBUG=gctrace=1"}},
           {"empty GOMAXPROCS replaced", {"GOMAXPROCS="}, false,
            {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2", "GODEBUG=gctrace=1"}},
           {"GODEBUG merged", {"GODEBUG=madvdontneed=1"}, false,
            {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2", "GODEBUG=madvdontneed=1,gctrace=1"}},
           {"inherited trace setting left alone", {"GODEBUG=x=1,gctrace=0"}, false,
            {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2"}},
           {"inherited log level kept", {"SYFT_LOG_LEVEL=info"}, true,
            {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2", "GODEBUG=gctrace=1"}},
           {"empty log level replaced", {"SYFT_LOG_LEVEL="}, true,
            {"GOMEMLIMIT=1024MiB", "GOMAXPROCS=2", "GODEBUG=gctrace=1", "SYFT_LOG_LEVEL=trace"}}}) {
    FakeHost host;  // allowance 2
    host.env = c.inherited;
    // Inherited entries are expected first and unchanged, even those a later entry replaces; this
    // holds because no case inherits a withheld name.
    Env want = c.inherited;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(BuildScanEnvironment(GetScanMemoryLimit(host), c.diagnostics, Config{}, host), want) << c.name;
  }
}

TEST(ScanEnvironment, LaterDuplicateWinsAtLaunch) {
  // Walking from the end meets the last GODEBUG and GOMEMLIMIT first, so their earlier entries go.
  // Both BARE entries stay, as they have no name to record, and gomemlimit counts as a separate
  // name.
  Env env = {"GOMEMLIMIT=4GiB", "PATH=/bin", "GODEBUG=madvdontneed=1", "BARE", "", "gomemlimit=x",
             "GOMEMLIMIT=1024MiB", "GODEBUG=madvdontneed=1,gctrace=1", "BARE"};
  EXPECT_THAT(LaunchEnvironment(env), ElementsAre("PATH=/bin", "BARE", "gomemlimit=x", "GOMEMLIMIT=1024MiB",
                                                  "GODEBUG=madvdontneed=1,gctrace=1", "BARE"));
}

}  // namespace
}  // namespace orv::scanner::exec
