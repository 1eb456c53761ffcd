#include "net/proxy_rule.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include <gtest/gtest.h>

namespace orv::net {
namespace {

TEST(ProxyRule, TableOfEnvironments) {
  // want: the proxy's redacted URL, "" for a direct connection, "error" when detection fails.
  struct Case {
    ProxyEnv env;
    std::string_view url;
    std::string_view want;
  };
  const ProxyEnv none{};
  const ProxyEnv both{"http://hp:3128", "https://sp:3129", ""};
  auto exclude = [&](std::string noProxy) { return ProxyEnv{both.HTTPProxy, both.HTTPSProxy, noProxy}; };
  for (const Case& c : std::initializer_list<Case>{
           // Scheme chooses the variable; no fallback from https to HTTP_PROXY.
           {none, "https://bg.example.com/x", ""},
           {both, "https://bg.example.com/x", "https://sp:3129"},
           {both, "http://bg.example.com/x", "http://hp:3128"},
           {{"http://hp:3128", "", ""}, "https://bg.example.com", ""},
           {both, "ftp://files.example.com", ""},
           // A bare host:port is an http proxy; credentials are redacted.
           {{"", "proxy.corp:8080", ""}, "https://a.example", "http://proxy.corp:8080"},
           {{"", "10.1.2.3:3128", ""}, "https://a.example", "http://10.1.2.3:3128"},
           {{"", "http://bob:s3cret@proxy.corp:8080", ""}, "https://a.example", "http://bob:xxxxx@proxy.corp:8080"},
           {{"", "http://bob@proxy.corp:8080/", ""}, "https://a.example", "http://bob@proxy.corp:8080/"},
           {{"", "socks5://sock:1080", ""}, "https://a.example", "socks5://sock:1080"},
           // Values that cannot be read as an address fail, but only for URLs they apply to.
           {{"", "http://proxy:99999", ""}, "https://a.example", "error"},
           {{"", "http://[::1", ""}, "https://a.example", "error"},
           {{"", "::bad::", ""}, "https://a.example", "error"},
           {{"", "ftp://proxy:21", ""}, "https://a.example", "error"},
           {{"", "http://proxy:99999", ""}, "http://a.example", ""},
           {{"", "http://proxy:99999", ""}, "https://127.0.0.1:8443", ""},
           // Localhost and loopback are never proxied.
           {both, "http://localhost:8241/detection", ""},
           {both, "https://LOCALHOST/", ""},
           {both, "http://127.0.0.1:9000/", ""},
           {both, "http://127.8.9.10/", ""},
           {both, "http://[::1]:9000/", ""},
           {both, "http://[::ffff:127.0.0.1]/", ""},
           {both, "http://128.0.0.1/", "http://hp:3128"},
           // NO_PROXY: domains match themselves and subdomains, dotted and starred forms only subdomains.
           {exclude("example.com"), "https://example.com/", ""},
           {exclude("example.com"), "https://bg.example.com/", ""},
           {exclude("example.com"), "https://notexample.com/", "https://sp:3129"},
           {exclude(".example.com"), "https://example.com/", "https://sp:3129"},
           {exclude(".example.com"), "https://bg.example.com/", ""},
           {exclude("*.example.com"), "https://example.com/", "https://sp:3129"},
           {exclude("*.example.com"), "https://a.b.example.com/", ""},
           {exclude(" Example.COM , other.net"), "https://other.net/", ""},
           {exclude(" Example.COM , other.net"), "https://bg.example.com/", ""},
           // Ports: an exclusion with a port matches only that port (scheme defaults count).
           {exclude("example.com:8443"), "https://example.com:8443/", ""},
           {exclude("example.com:8443"), "https://example.com/", "https://sp:3129"},
           {exclude("example.com:443"), "https://example.com/", ""},
           // IPs and CIDR blocks.
           {exclude("10.0.0.0/8"), "https://10.200.3.4/", ""},
           {exclude("10.0.0.0/8"), "https://11.0.0.1/", "https://sp:3129"},
           {exclude("192.168.1.7"), "https://192.168.1.7:444/", ""},
           {exclude("192.168.1.7:80"), "http://192.168.1.7/", ""},
           {exclude("192.168.1.7:80"), "https://192.168.1.7/", "https://sp:3129"},
           {exclude("fd00::/8"), "https://[fd12::1]/", ""},
           {exclude("[2001:db8::1]:443"), "https://[2001:db8::1]/", ""},
           {exclude("2001:db8::1"), "https://[2001:db8::2]/", "https://sp:3129"},
           {exclude("*"), "https://anything.example/", ""},
           {exclude(",, :8080,"), "https://anything.example/", "https://sp:3129"},
       }) {
    auto got = ProxyRule(c.env).ProxyFor(c.url);
    std::string text = !got ? "error" : (*got ? (*got)->Redacted() : "");
    EXPECT_EQ(text, c.want) << "url " << c.url << " https_proxy=" << c.env.HTTPSProxy
                            << " http_proxy=" << c.env.HTTPProxy << " no_proxy=" << c.env.NoProxy;
  }
}

TEST(ProxyRule, FailureNamesTheValueWithoutItsPassword) {
  auto got = ProxyRule({"", "http://bob:s3cret@proxy:99999", ""}).ProxyFor("https://a.example/");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kInvalid));
  EXPECT_EQ(got.error().Text().find("s3cret"), std::string::npos) << got.error().Text();
  EXPECT_NE(got.error().Text().find("invalid proxy address \"http://bob:xxxxx@proxy:99999\""), std::string::npos)
      << got.error().Text();
}

TEST(ProxyRule, UnparseableTargetFails) {
  auto got = ProxyRule({"http://hp:1", "http://hp:1", ""}).ProxyFor("not a url");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kInvalid));
}

TEST(ProxyEnv, UpperCaseFirstAndEmptyCountsAsUnset) {
  // The only test that touches the environment; it restores what it changed.
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? v : "", v != nullptr});
  }
  setenv("HTTPS_PROXY", "upper:1", 1);
  setenv("https_proxy", "lower:1", 1);
  setenv("HTTP_PROXY", "", 1);
  setenv("http_proxy", "lower:2", 1);
  unsetenv("NO_PROXY");
  setenv("no_proxy", "a.example", 1);
  ProxyEnv env = ProxyEnv::FromEnvironment();
  for (const Saved& s : saved) s.set ? setenv(s.name, s.value.c_str(), 1) : unsetenv(s.name);
  EXPECT_EQ(env.HTTPSProxy, "upper:1");
  EXPECT_EQ(env.HTTPProxy, "lower:2");
  EXPECT_EQ(env.NoProxy, "a.example");
}

TEST(RedactPassword, HidesOnlyThePasswordOfTheUserInfo) {
  struct Case {
    std::string_view url, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://user:s3cret@bg.example.com/api/x?os=linux", "https://user:xxxxx@bg.example.com/api/x?os=linux"},
           {"HTTPS://User:p%40ss@[2001:DB8::1]:8443/x", "HTTPS://User:xxxxx@[2001:DB8::1]:8443/x"},
           {"http://user:@host/", "http://user:xxxxx@host/"},
           {"http://a:b@c@host:1", "http://a:xxxxx@host:1"},  // a raw "@" in the password
           {"user:pw@proxy:3128", "user:xxxxx@proxy:3128"},   // a proxy value without a scheme
           {"http://[bad:pw@x", "http://[bad:xxxxx@x"},       // does not parse, still hidden
           // No password: nothing changes, even with "@" or ":" after the authority.
           {"https://user@host/p", "https://user@host/p"},
           {"https://host:8443/x?mail=a@b:c", "https://host:8443/x?mail=a@b:c"},
           {"https://host/p#x:y@z", "https://host/p#x:y@z"},
           {"::not a url", "::not a url"},
           {"", ""},
       })
    EXPECT_EQ(RedactPassword(c.url), c.want) << c.url;
}

TEST(URL, ParsesAndPrintsBack) {
  auto u = ParseURL("HTTPS://User:p%40ss@[2001:DB8::1]:8443/api/x?os=linux");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "2001:db8::1");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_EQ(u->Password, "p%40ss");
  EXPECT_EQ(u->Rest, "/api/x?os=linux");
  EXPECT_EQ(u->Redacted(), "https://User:xxxxx@[2001:db8::1]:8443/api/x?os=linux");
  EXPECT_EQ(ParseURL("http://h")->EffectivePort(), "80");
  EXPECT_FALSE(ParseURL("http://"));
  EXPECT_FALSE(ParseURL("bg.example.com/path"));
}

}  // namespace
}  // namespace orv::net
