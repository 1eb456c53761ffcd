#include "scanner/sentry.h"

#include <chrono>
#include <initializer_list>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing/http_test_server.h"

namespace orv::scanner {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;

TEST(SentryDSN, ParsesTheDocumentedForm) {
  struct Case {
    std::string_view dsn, want;  // want: the envelope URL and key, or "" for an error
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/ abc123"},
           {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/ abc"},
           {"https://pub:secret@host.example/prefix/sub/9/", "https://host.example/prefix/sub/api/9/envelope/ pub"},
           {"not a dsn", ""},
           {"https://host.example/42", ""},         // no public key
           {"https://key@host.example/", ""},       // no project
           {"https://key@host.example/proj", ""},   // project ids are numbers
           {"ftp://key@host.example/1", ""},
       }) {
    auto got = ParseSentryDSN(c.dsn);
    std::string text = got ? got->EnvelopeURL() + " " + got->PublicKey : "";
    EXPECT_EQ(text, c.want) << c.dsn;
    if (!got) {
      EXPECT_TRUE(got.error().Is(base::Code::kInvalid));
    }
  }
}

TEST(SentryClient, EmptyDSNTurnsReportingOffAndBadDSNFailsInit) {
  SentryClient off;
  ASSERT_TRUE(off.Init(""));
  EXPECT_FALSE(off.Enabled());
  off.CaptureError(base::Error("x"));
  EXPECT_TRUE(off.Flush(10ms));
  SentryClient bad;
  auto r = bad.Init("https://host-without-key/1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kInvalid));
}

TEST(SentryClient, SendsTheErrorChainAsOneEnvelope) {
  TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Reply{.Body = "{}"}; });
  SentryClient client;
  const std::string dsn = "http://pubkey:oldsecret@127.0.0.1:" + std::to_string(server.Port()) + "/42";
  ASSERT_TRUE(client.Init(dsn, {.ProxyMode = net::HttpClientOptions::Proxy::kDirect}));
  client.AddSecret("ORV_CI_US_tok3n");
  base::Error cause("context deadline exceeded", base::Code::kDeadlineExceeded);
  base::Error err = base::Error::Wrap("Failed to load config", base::Error::Wrap("fetch with key ORV_CI_US_tok3n", cause));
  client.CaptureError(err, "ScanError");
  ASSERT_TRUE(client.Flush(2s));
  EXPECT_TRUE(client.Flush(10ms));  // nothing left

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Target, "/api/42/envelope/");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-sentry-envelope");
  std::string auth = r.Header("X-Sentry-Auth");
  EXPECT_NE(auth.find("sentry_key=pubkey"), std::string::npos) << auth;
  for (const std::string& wire : {auth, r.Body}) {
    EXPECT_EQ(wire.find("oldsecret"), std::string::npos);
    EXPECT_EQ(wire.find("tok3n"), std::string::npos);
  }

  // Envelope: header line, item header line, event.
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.Body.size();) {
    size_t nl = r.Body.find('\n', at);
    lines.push_back(r.Body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.Body;
  auto head = boost::json::parse(lines[0]).as_object();
  auto item = boost::json::parse(lines[1]).as_object();
  auto event = boost::json::parse(lines[2]).as_object();
  EXPECT_EQ(item.at("type"), "event");
  EXPECT_EQ(item.at("length").to_number<size_t>(), lines[2].size());
  EXPECT_EQ(head.at("event_id"), event.at("event_id"));
  EXPECT_EQ(event.at("event_id").as_string().size(), 32u);
  EXPECT_EQ(event.at("level"), "error");
  auto values = event.at("exception").at("values").as_array();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].at("type"), "DeadlineExceeded");
  EXPECT_EQ(values[0].at("value"), "context deadline exceeded");
  EXPECT_EQ(values[1].at("value"), "fetch with key [redacted]: context deadline exceeded");
  EXPECT_EQ(values[2].at("type"), "ScanError");
  EXPECT_EQ(values[2].at("value"), "Failed to load config: fetch with key [redacted]: context deadline exceeded");
  EXPECT_FALSE(event.contains("server_name"));
}

TEST(SentryClient, FlushGivesUpAtItsLimit) {
  TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Reply{.Hang = true}; });
  SentryClient client;
  ASSERT_TRUE(client.Init("http://k@127.0.0.1:" + std::to_string(server.Port()) + "/1",
                          {.ProxyMode = net::HttpClientOptions::Proxy::kDirect}));
  client.CaptureError(base::Error("boom"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Flush(200ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

TEST(SentryClient, RejectedEventIsReportedAndDropped) {
  TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Reply{.Status = 400}; });
  SentryClient client;
  ASSERT_TRUE(client.Init("http://k@127.0.0.1:" + std::to_string(server.Port()) + "/1",
                          {.ProxyMode = net::HttpClientOptions::Proxy::kDirect}));
  client.CaptureError(base::Error("boom"));
  EXPECT_FALSE(client.Flush(2s));
  EXPECT_TRUE(client.Flush(2s));
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace orv::scanner
