#include "scanner/cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "base/logger.h"
#include "orv/build_settings.h"
#include "scanner/http_client.h"
#include "testing/http_test_server.h"

namespace orv::scanner {
namespace {

TEST(ResolveBaseUrl, OverrideLosesOneTrailingSlashAndIgnoresTheLabel) {
  struct Case {
    std::string cloudUrl, key, label, want;
  };
  const std::string primary = settings::kScannerCloudDomain;
  for (const Case& c : std::initializer_list<Case>{
           {"https://cloud.test/", "k", "bg", "https://cloud.test"},
           {"https://cloud.test/", "k", "app", "https://cloud.test"},
           {"https://cloud.test//", "k", "bg", "https://cloud.test/"},
           {"http://127.0.0.1:8080", "k", "bg", "http://127.0.0.1:8080"},
           {"", "ORV_CI_US_k", "bg", "https://bg.us." + primary},
           {"", "k", "app", "https://app." + primary},
           {"", "ORV_CI_USGOV_k", "app", std::string("https://app.") + settings::kScannerGovDomain},
       }) {
    exec::Config config;
    config.CloudUrl = c.cloudUrl;
    config.ApiKey = c.key;
    EXPECT_EQ(resolveBaseUrl(config, c.label), c.want) << c.cloudUrl << " " << c.label;
  }
}

TEST(GetLocalDefaultConfig, HoldsTheCompiledInLists) {
  exec::OSConfig d = getLocalDefaultConfig();
  ASSERT_EQ(d.DefaultExcludes.size(), 48u);
  EXPECT_EQ(d.DefaultExcludes.front(), "./proc/**");
  EXPECT_EQ(d.DefaultExcludes[28], "./boot/vmlinuz-*");
  EXPECT_EQ(d.DefaultExcludes.back(), "./mnt/nfs_share/**");
  EXPECT_EQ(d.OSCatalogers,
            (std::vector<std::string>{"alpm-db-cataloger", "apk-db-cataloger", "dpkg-db-cataloger",
                                      "linux-kernel-cataloger", "portage-cataloger", "rpm-db-cataloger"}));
  EXPECT_EQ(d.RemoveCatalogers, (std::vector<std::string>{"rpm-archive-cataloger", "deb-archive-cataloger"}));
  EXPECT_TRUE(d.AddCatalogers.empty());
}

using orv::testing::TestHttpServer;

class CloudConfigTest : public ::testing::Test {
 protected:
  exec::OSConfig fetch(TestHttpServer& server, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    exec::Config config;
    config.ApiKey = "key-7";
    config.CloudUrl = server.URL("/");
    return loadCloudConfigWithin(config, limit);
  }
};

TEST_F(CloudConfigTest, DecodedAnswerReplacesTheDefaultsAsAWhole) {
  struct Case {
    std::string body;
    std::vector<std::string> exclude, osCatalogers;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"exclude":["./a/**"]})", {"./a/**"}, {}},
           {R"({"EXCLUDE":["./a/**"],"os_catalogers":null,"other":1})", {"./a/**"}, {}},
           {R"({})", {}, {}},
           {R"(null)", {}, {}},
           {R"({"os_catalogers":["x"]} trailing)", {}, {"x"}},
       }) {
    TestHttpServer server(TestHttpServer::Always({.Body = c.body}));
    base::LogCapture logs;
    exec::OSConfig got = fetch(server);
    EXPECT_EQ(got.DefaultExcludes, c.exclude) << c.body;
    EXPECT_EQ(got.OSCatalogers, c.osCatalogers) << c.body;
    EXPECT_TRUE(got.RemoveCatalogers.empty()) << c.body;
    EXPECT_TRUE(got.AddCatalogers.empty()) << c.body;
    EXPECT_EQ(logs.Lines().back(), "Successfully loaded configuration from cloud") << c.body;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Method, "GET");
    EXPECT_EQ(server.Requests()[0].Target, "/api/integrations/vm_scan/getConfig?os=linux");
    EXPECT_EQ(server.Requests()[0].Header("X-ORV-API-SECRET"), "key-7");
  }
}

TEST_F(CloudConfigTest, EveryFailureFallsBackToTheLocalDefaults) {
  struct Case {
    int status;
    std::string body;
    bool answer;
    std::string wantPrefix;
  };
  for (const Case& c : std::initializer_list<Case>{
           {401, "", true, "Cloud config returned non-200 status code 401, using local defaults"},
           {500, "{}", true, "Cloud config returned non-200 status code 500, using local defaults"},
           {200, "<html>", true, "Failed to decode cloud config response: "},
           {200, "", true, "Failed to decode cloud config response: "},
           {200, R"({"exclude":"./a"})", true, "Failed to decode cloud config response: "},
           {200, R"([1])", true, "Failed to decode cloud config response: "},
           {200, std::string(17u << 20, ' '), true, "Failed to "},
           {200, "{}", false, "Failed to fetch cloud config: "},
       }) {
    TestHttpServer server(TestHttpServer::Always({.Status = c.status, .Body = c.body, .Hang = !c.answer}));
    base::LogCapture logs;
    exec::OSConfig got = fetch(server, std::chrono::milliseconds(300));
    EXPECT_EQ(got.DefaultExcludes, getLocalDefaultConfig().DefaultExcludes) << c.status << c.body.substr(0, 20);
    EXPECT_EQ(got.OSCatalogers, getLocalDefaultConfig().OSCatalogers);
    EXPECT_THAT(logs.Lines().back(), ::testing::StartsWith(c.wantPrefix)) << c.body.substr(0, 20);
    EXPECT_THAT(logs.Lines().back(), ::testing::EndsWith("using local defaults"));
  }
}

TEST_F(CloudConfigTest, APasswordInTheCloudUrlIsShownAsXs) {
  TestHttpServer server(TestHttpServer::Always({.Body = "{}"}));
  const std::string base = server.URL("/");
  ASSERT_TRUE(base.starts_with("http://"));
  const std::string withUser = "http://user:s3cret@" + base.substr(7);
  const std::string shown = "http://user:xxxxx@" + base.substr(7) + "api/integrations/vm_scan/getConfig?os=linux";
  struct Case {
    const char* what;
    std::string cloudUrl;
    std::vector<std::string> wantPrefixes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"answered", withUser,
            {"Attempting to load configuration from cloud: " + shown, "No proxy detected for " + shown + ", connecting directly",
             "Successfully loaded configuration from cloud"}},
           // Nothing listens on port 1: the transport error names the URL too.
           {"refused", "http://user:s3cret@127.0.0.1:1/",
            {"Attempting to load configuration from cloud: http://user:xxxxx@127.0.0.1:1/api/",
             "No proxy detected for http://user:xxxxx@127.0.0.1:1/api/",
             "Failed to fetch cloud config: Get \"http://user:xxxxx@127.0.0.1:1/api/"}},
       }) {
    exec::Config config;
    config.ApiKey = "key-7";
    config.CloudUrl = c.cloudUrl;
    base::LogCapture logs;
    loadCloudConfigWithin(config, std::chrono::seconds(5));
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), c.wantPrefixes.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::StartsWith(c.wantPrefixes[i])) << c.what;
      EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr("s3cret"))) << c.what;
    }
  }
}

TEST_F(CloudConfigTest, AnUnparsableUrlFailsTheRequestItself) {
  exec::Config config;
  config.ApiKey = "k";
  config.CloudUrl = "::not a url";
  base::LogCapture logs;
  exec::OSConfig got = loadCloudConfigWithin(config, std::chrono::seconds(1));
  EXPECT_EQ(got.RemoveCatalogers, getLocalDefaultConfig().RemoveCatalogers);
  EXPECT_THAT(logs.Lines(), ::testing::ElementsAre(
                                "Attempting to load configuration from cloud: ::not a url/api/integrations/vm_scan/getConfig?os=linux",
                                ::testing::StartsWith("Failed to create cloud config request: ")));
}

TEST(NewHTTPClient, LogsTheProxyChoiceWithoutThePassword) {
  struct Case {
    const char* httpsProxy;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://user:pa55@proxy.test:3128", "Using proxy http://user:xxxxx@proxy.test:3128 for https://x.test/p"},
           {"", "No proxy detected for https://x.test/p, connecting directly"},
           {"http://[bad", "Proxy detection failed for https://x.test/p: "},
       }) {
    setenv("HTTPS_PROXY", c.httpsProxy, 1);
    base::LogCapture logs;
    auto client = newHTTPClient("https://x.test/p");
    unsetenv("HTTPS_PROXY");
    ASSERT_EQ(logs.Lines().size(), 1u) << c.httpsProxy;
    EXPECT_THAT(logs.Lines()[0], ::testing::StartsWith(c.want));
    EXPECT_THAT(logs.Lines()[0], ::testing::Not(::testing::HasSubstr("pa55")));
  }
  base::LogCapture logs;
  auto client = newHTTPClient("::not a url");
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace orv::scanner
