/*
 * Runs loadConfig against real files in a temporary install directory, with made-up endpoints and
 * a fixed system host name. Each test gets its own fixture, so it starts with neither a token nor
 * a config file and writes what it needs. Together the tests cover the defaults, the values that
 * override them and the error text of each failing step.
 */
#include "agent/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace orv::agent {
namespace {

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override { paths_.InstallDir = tmp_.Path(); }
  void write(const std::filesystem::path& p, std::string_view text) { ASSERT_TRUE(base::WriteFile(p, text)); }
  base::Result<Settings> load() {
    // The five names differ, so a resulting URL shows which host and which domain were chosen.
    Endpoints e{"hb", "hb.example", "ev", "ev.example", "gov.example"};
    return loadConfig(paths_, e, [] { return base::Result<std::string>("sys-host"); });
  }
  testing::TempDir tmp_{"orv-agent-config"};
  Paths paths_;
};

TEST_F(LoadConfig, DefaultsWithoutConfigFile) {
  // The padding must be trimmed from the token, and its USGOV part must select gov.example over
  // both regular domains.
  write(paths_.Token(), "  ORV_CI_USGOV_tok\n");
  auto s = load();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Token, "ORV_CI_USGOV_tok");
  EXPECT_EQ(s->Cfg.FalcoProxyPort, 8241);
  EXPECT_EQ(s->Cfg.HeartbeatUrl, "https://hb.gov.example/api/vm/heartbeat");
  EXPECT_EQ(s->Cfg.ThreatEventsUrl, "https://ev.gov.example/infra/v1/vm/threats");
  EXPECT_EQ(s->Hostname, "sys-host");
}

TEST_F(LoadConfig, ConfigFileValuesAndTheirDefaults) {
  write(paths_.Token(), "tok");
  struct Case { std::string json; int64_t port; std::string host, heartbeat; };
  // In order: zero and empty values count as unset; keys match in any letter case, unknown keys
  // are ignored and -5 is kept; a given URL replaces the built one; a JSON null acts like an empty
  // object.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"falco_proxy_port":0,"hostname":""})", 8241, "sys-host", "https://hb.hb.example/api/vm/heartbeat"},
           {R"({"FALCO_PROXY_PORT":-5,"HostName":"vm1","scanner_only":true})", -5, "vm1",
            "https://hb.hb.example/api/vm/heartbeat"},
           {R"({"falco_proxy_port":9000,"heartbeat_url":"http://127.0.0.1:1/hb"})", 9000, "sys-host",
            "http://127.0.0.1:1/hb"},
           {"null", 8241, "sys-host", "https://hb.hb.example/api/vm/heartbeat"},
       }) {
    write(paths_.ConfigFile(), c.json);
    auto s = load();
    ASSERT_TRUE(s) << c.json << ": " << s.error().Text();
    EXPECT_EQ(s->Cfg.FalcoProxyPort, c.port) << c.json;
    EXPECT_EQ(s->Hostname, c.host) << c.json;
    EXPECT_EQ(s->Cfg.HeartbeatUrl, c.heartbeat) << c.json;
  }
}

TEST_F(LoadConfig, Failures) {
  // No token file exists yet, so this load fails at its very first step.
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("failed to read token: ")) << s.error().Text();

  // The placeholder is a readable file, yet it must count as no token.
  write(paths_.Token(), "empty_token\n");
  s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "token not set at install time");

  write(paths_.Token(), "tok");
  // A wrong value type, broken syntax and a non-object root all report under the same prefix.
  for (std::string_view bad : {R"({"falco_proxy_port":"8241"})", "{not json", "[]", R"({"hostname":1})"}) {
    write(paths_.ConfigFile(), bad);
    s = load();
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Text().starts_with("failed to parse config.json: ")) << s.error().Text();
  }

  // The last bad file has to go, or parsing would fail before the host name is looked up. Empty
  // endpoints do no harm here, since the URLs built from them are never looked at.
  std::filesystem::remove(paths_.ConfigFile());
  s = loadConfig(paths_, Endpoints{}, [] { return base::Result<std::string>(base::Fail("uname failed")); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to get hostname: uname failed");
}

}  // namespace
}  // namespace orv::agent
