/*
 * Checks the answer decoder on literal bodies and the client against a test HTTP server. The
 * decoder tests need no server and cover lists that were not sent, element order, letter case and
 * wrong types. The client tests give the server a handler that picks the reply, then look at the
 * request it recorded or at the error text that Send returns. HTTP is initialised once for the
 * whole program before the first test runs.
 */
#include "heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"

namespace orv::heartbeat {
namespace {

using testing::TestHttpServer;
using namespace std::chrono_literals;

class HttpEnvironment : public ::testing::Environment {
 public:
  // A fatal failure here makes GoogleTest skip the tests, so none of them runs against an HTTP
  // library that did not start.
  void SetUp() override { ASSERT_TRUE(net::InitHttp()); }
};
// Registered while globals are initialised, so it is in place before the tests are run. GoogleTest
// owns the object and deletes it; the pointer exists only to have the call made at namespace
// scope.
const auto* const kHttpEnv = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

TEST(DecodeResponse, TellsAbsentAndNullListsFromEmptyOnes) {
  // The two numbers are expected sizes: {} means the list was not sent, 0 that it was sent empty,
  // 2 that it has two entries.
  struct Case {
    std::string body;
    bool enabled;
    std::optional<size_t> rules;       // nullopt: not sent
    std::optional<size_t> exceptions;  // nullopt: not sent
  };
  // The type is spelled out because a range-for cannot deduce one from nested braces.
  for (const Case& c : std::initializer_list<Case>{
           {R"({})", false, {}, {}},
           {R"(null)", false, {}, {}},
           {R"({"threat_detection":null})", false, {}, {}},
           {R"({"threat_detection":{"enabled":true}})", true, {}, {}},
           {R"({"THREAT_DETECTION":{"Enabled":true,"RULES":["a","b"]}})", true, 2, {}},
           {R"({"threat_detection":{"enabled":true,"rules":null,"exceptions":null}})", true, {}, {}},
           {R"({"threat_detection":{"enabled":true,"rules":[],"exceptions":[]}})", true, 0, 0},
           {R"({"threat_detection":{"enabled":false,"rules":["x"],"extra":1}} trailing garbage)", false, 1, {}},
       }) {
    auto r = DecodeResponse(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    const ThreatDetectionHeartbeat& td = r->ThreatDetection;
    EXPECT_EQ(td.Enabled, c.enabled) << c.body;
    EXPECT_EQ(td.Rules.has_value(), c.rules.has_value()) << c.body;
    // Sizes are compared only when both sides have one. A mismatch in presence is already reported
    // above, and reading an empty optional would be undefined.
    if (td.Rules && c.rules) {
      EXPECT_EQ(td.Rules->size(), *c.rules) << c.body;
    }
    EXPECT_EQ(td.Exceptions.has_value(), c.exceptions.has_value()) << c.body;
    if (td.Exceptions && c.exceptions) {
      EXPECT_EQ(td.Exceptions->size(), *c.exceptions) << c.body;
    }
  }
}

TEST(DecodeResponse, ReadsExceptionsInOrder) {
  // The second condition spells its member names in another letter case, and the second exception
  // leaves out rule_names and conditions, which must come back as empty lists and not as an error.
  auto r = DecodeResponse(R"({"threat_detection":{"enabled":true,"exceptions":[
      {"id":12,"name":"ci runner","rule_names":["Terminal shell in container"],
       "conditions":[{"field":"proc.name","operator":"in","value":"bash,sh"},
                     {"Field":"container.id","OPERATOR":"=","value":"host"}]},
      {"id":-3,"name":"empty"}]}})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->ThreatDetection.Exceptions);
  // Refers into r, which must stay unchanged for the checks below.
  const auto& ex = *r->ThreatDetection.Exceptions;
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].ID, 12);
  EXPECT_EQ(ex[0].RuleNames, std::vector<std::string>{"Terminal shell in container"});
  ASSERT_EQ(ex[0].Conditions.size(), 2u);
  EXPECT_EQ(ex[0].Conditions[0].Value, "bash,sh");
  EXPECT_EQ(ex[0].Conditions[1].Operator, "=");
  EXPECT_EQ(ex[1].ID, -3);
  EXPECT_TRUE(ex[1].RuleNames.empty());
  EXPECT_TRUE(ex[1].Conditions.empty());
}

TEST(DecodeResponse, WrongTypesAndBrokenJsonFail) {
  // The rows break the answer from the outside in: the top value, threat_detection, its members,
  // then an exception and a condition inside it. A single number at the deepest level, "value":3,
  // must fail the whole answer. The last two are cut-off JSON and an empty body, which unlike null
  // is an error.
  for (std::string_view body : {
           R"([])",
           R"({"threat_detection":[]})",
           R"({"threat_detection":{"enabled":"yes"}})",
           R"({"threat_detection":{"rules":"a"}})",
           R"({"threat_detection":{"rules":[1]}})",
           R"({"threat_detection":{"exceptions":{}}})",
           R"({"threat_detection":{"exceptions":[{"id":"7"}]}})",
           R"({"threat_detection":{"exceptions":[{"conditions":[{"value":3}]}]}})",
           R"({"threat_detection":{"enabled":tru)",
           "",
       })
    EXPECT_FALSE(DecodeResponse(body)) << body;
}

TEST(Client, PostsEmptyBodyWithTokenAndHostName) {
  TestHttpServer server([](const TestHttpServer::Request&) {
    return TestHttpServer::Reply{.Status = 200, .Body = R"({"threat_detection":{"enabled":true,"rules":["r"]}})"};
  });
  // Direct mode keeps a proxy set in the environment from coming between the client and the test
  // server.
  Client client({.ProxyMode = net::HttpClientOptions::Proxy::kDirect});
  auto hb = client.Send(base::Background(), server.URL() + "/api/vm/heartbeat", "tok-1", "vm-7");
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_TRUE(hb->Enabled);
  // One call must make one request, and the element read next must exist.
  ASSERT_EQ(server.Requests().size(), 1u);
  // Held as a copy, so the checks do not depend on how long the list returned by Requests lives.
  const auto req = server.Requests()[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/api/vm/heartbeat");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.Header("X-ORV-HOSTNAME"), "vm-7");
  EXPECT_TRUE(req.Body.empty());
}

TEST(Client, EachFailureHasItsOwnText) {
  TestHttpServer server([](const TestHttpServer::Request& r) {
    if (r.Target == "/nocontent") return TestHttpServer::Reply{.Status = 204};
    if (r.Target == "/down") return TestHttpServer::Reply{.Status = 503, .Body = "busy"};
    // A valid answer padded with white space to the limit, and one byte past it.
    if (r.Target == "/at-limit" || r.Target == "/over-limit") {
      // Both sizes hold the same valid JSON, since white space may follow the value. The sizes are
      // 16777216 and 16777217 bytes, so only the limit can tell the two answers apart.
      std::string body = R"({"threat_detection":{"enabled":true}})";
      body.resize(kMaxResponseBytes + (r.Target == "/over-limit" ? 1 : 0), ' ');
      return TestHttpServer::Reply{.Status = 200, .Body = body};
    }
    // Any other path, such as /html, gets a 200 that is not JSON, which takes Send past the status
    // check and into the decoder.
    return TestHttpServer::Reply{.Status = 200, .Body = "<html>"};
  });
  Client client({.ProxyMode = net::HttpClientOptions::Proxy::kDirect});
  auto send = [&](const std::string& url) { return client.Send(base::Background(), url, "t", "h"); };

  auto r = send(server.URL() + "/nocontent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "heartbeat received non-200 response: 204 No Content");
  r = send(server.URL() + "/down");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "heartbeat received non-200 response: 503 Service Unavailable");
  r = send(server.URL() + "/html");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to decode heartbeat response: ")) << r.error().Text();
  r = send(server.URL() + "/at-limit");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Enabled);
  r = send(server.URL() + "/over-limit");
  ASSERT_FALSE(r);
  // The limit is enforced while the answer is read, so the text starts with the sending step and
  // not with the decoding step.
  EXPECT_EQ(r.error().Text(), "failed to send heartbeat: Post \"" + server.URL() +
                                  "/over-limit\": response body larger than 16777216 bytes");
  // Fails while the URL is parsed, hence the different opening of the message.
  r = send("::not a url::");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to create heartbeat request: ")) << r.error().Text();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Send starts, so the outcome does not depend on timing.
  cancel();
  r = client.Send(ctx, server.URL() + "/", "t", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to send heartbeat: ", 0), 0u) << r.error().Text();
  // Send wraps the error in its own text; the code must survive that, so a caller can tell a
  // cancelled beat from a failed one.
  EXPECT_TRUE(r.error().Is(base::Code::kCanceled));
}

}  // namespace
}  // namespace orv::heartbeat
