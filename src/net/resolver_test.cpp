#include "net/resolver.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv::net {
namespace {

using namespace std::chrono_literals;

// What is answered without asking anyone. (Lookups through DNS servers and the hosts file are tested
// end to end, with a stand-in DNS server inside the test's own network namespace.)
TEST(ResolveHost, AnswersWithoutAQuery) {
  ASSERT_TRUE(InitResolver());
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", {"192.0.2.7"}},
      {"2001:db8::1", {"2001:db8::1"}},
      {"::1", {"::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost.", {"127.0.0.1", "::1"}},
      {"intake.localhost", {"127.0.0.1", "::1"}},
  };
  // A resolv.conf that would send any query nowhere: none must be needed.
  ResolverOptions none{.ResolvConf = "/nonexistent/resolv.conf"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = ResolveHost(base::Background(), c.host, std::chrono::steady_clock::now() - 1s, none);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveHost, EndsBeforeAskingWhenTheContextOrTimeIsUp) {
  ASSERT_TRUE(InitResolver());
  auto [canceled, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = ResolveHost(canceled, "cloud.example.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kCanceled)) << got.error().Text();

  got = ResolveHost(base::Background(), "cloud.example.com", std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kTimeout)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "could not resolve host: cloud.example.com (time limit reached)");

  got = ResolveHost(base::Background(), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kInvalid));
}

}  // namespace
}  // namespace orv::net
