/*
 * Runs HttpClient requests against a TestHttpServer started inside the same test and checks both
 * ends: the result or error that Do returns, and the requests and connections the server recorded.
 * The handler picks its reply, so a server can answer, fail or stall as a case needs. Outside the
 * proxy test, clients come from a helper that goes direct. Global set-up runs before the tests,
 * and each test builds its own server and client, so no connection or recorded request carries
 * over.
 */
#include "net/http_client.h"

#include <chrono>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include "base/event.h"
#include "testing/http_test_server.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;

class HttpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(InitHttp()); }
};
// Namespace-scope initialization registers the environment before main can run the tests.
// GoogleTest owns the object from here on, so nothing else may delete it.
const auto* const kHttpEnv = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

HttpClient directClient() { return HttpClient({.ProxyMode = HttpClientOptions::Proxy::kDirect}); }

TEST(HttpClient, SendsWhatItIsGivenAndReadsStatusHeadersBody) {
  TestHttpServer server([](const TestHttpServer::Request& r) {
    int status = r.Target == "/missing" ? 404 : r.Target == "/broken" ? 500 : 201;
    // The reply carries the request back, so one exchange shows both what was sent and what was
    // read. A GET without a body yields "GET " with its trailing space.
    return TestHttpServer::Reply{.Status = status, .Headers = {{"X-Echo", r.Header("X-ORV-API-SECRET")}},
                                 .Body = r.Method + " " + r.Body};
  });
  HttpClient client = directClient();
  std::string big(300'000, 'b');  // large enough that some clients would first ask "Expect: 100-continue"
  HttpRequest req{.Method = "POST", .URL = server.URL() + "/upload", .Headers = {{"X-ORV-API-SECRET", "k1"}}};
  req.BodyRef = big;
  auto resp = client.Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 201);
  // The server sent X-Echo; asking for it in lower case shows that header lookup ignores case.
  EXPECT_EQ(resp->Header("x-echo"), "k1");
  EXPECT_EQ(resp->Body, "POST " + big);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/upload");
  EXPECT_EQ(seen[0].Header("Content-Length"), "300000");
  // Nothing of the client's own: no form content type, no 100-continue round trip, no Accept.
  EXPECT_EQ(seen[0].Header("Content-Type"), "");
  EXPECT_EQ(seen[0].Header("Expect"), "");
  EXPECT_EQ(seen[0].Header("Accept"), "");

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // A 404 or 500 is still a successful Do: the status is in the result, not in the error.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/missing", 404, "GET "}, {"GET", "/broken", 500, "GET "}, {"PUT", "/x", 201, "PUT "}}) {
    auto r = client.Do(base::Background(), {.Method = c.method, .URL = server.URL() + c.path});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, c.status) << c.path;
    EXPECT_EQ(r->Body, c.body) << c.path;
  }
}

TEST(HttpClient, ReusesItsConnection) {
  TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Reply{.Body = "ok"}; });
  HttpClient client = directClient();
  for (int i = 0; i < 5; ++i) {
    // GET goes out for i = 0, 2 and 4 and POST for 1 and 3, so the connection has to survive a
    // change of method.
    auto r = client.Do(base::Background(), {.Method = i % 2 ? "POST" : "GET", .URL = server.URL() + "/", .Body = "x"});
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(server.Connections(), 1);

  // Several threads at once each get a handle of their own.
  std::vector<std::thread> threads;
  // The threads only count successes; the total is checked after the joins, 4 threads times 5
  // requests making 20.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (client.Do(base::Background(), {.URL = server.URL() + "/"})) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  // One connection is already open and each of the four threads may add one, 1 + 4 = 5. Timing
  // decides how many are needed, hence an upper bound.
  EXPECT_LE(server.Connections(), 5);
}

TEST(HttpClient, TimeLimitCoversResponseAndBody) {
  TestHttpServer server([](const TestHttpServer::Request& r) {
    return TestHttpServer::Reply{.Body = std::string(1000, 'x'), .Hang = r.Target == "/silent",
                                 .HangAfterHeaders = r.Target == "/trickle"};
  });
  HttpClient client = directClient();
  for (const char* path : {"/silent", "/trickle"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(base::Background(), {.URL = server.URL() + path, .Timeout = 150ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(base::Code::kTimeout)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "Get \"" + server.URL() + path + "\": request time limit of 150ms exceeded");
    // Twenty times the limit: loose enough for a slow machine, yet it shows that the call did not
    // sit waiting for the stalled server.
    EXPECT_LT(took, 3s);
  }
  // A context deadline reads as the context's error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
  // The request's own 10s limit lies far beyond the context's 150ms, so the context ends first and
  // the code is kDeadlineExceeded, not kTimeout.
  auto r = client.Do(ctx, {.URL = server.URL() + "/silent", .Timeout = 10s});
  // Cancelling only after Do has returned keeps the deadline as the cause of the error.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL() + "/silent\": context deadline exceeded");
}

TEST(HttpClient, CancellationEndsAWaitingRequest) {
  // Declared ahead of the server, whose handler refers to it, so that it is destroyed after the
  // server.
  base::Event arrived;
  TestHttpServer server([&](const TestHttpServer::Request&) {
    // Once this fires the request has reached the server, so the cancellation meets a request in
    // progress.
    arrived.Fire();
    return TestHttpServer::Reply{.Hang = true};
  });
  HttpClient client = directClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] {
    (void)arrived.Wait(base::Background());
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(ctx, {.URL = server.URL() + "/hang"});
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kCanceled)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // An already ended context sends nothing.
  auto again = client.Do(ctx, {.URL = server.URL() + "/hang"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::Code::kCanceled));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, BodyCap) {
  TestHttpServer server([](const TestHttpServer::Request&) {
    return TestHttpServer::Reply{.Body = std::string(100'000, 'z')};
  });
  HttpClient client = directClient();
  // The cap is one byte below the 100,000 sent; the request after it sets the cap to exactly that
  // size and passes, so the limit is inclusive.
  auto over = client.Do(base::Background(), {.URL = server.URL() + "/", .MaxBodyBytes = 99'999});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Text().find("response body larger than 99999 bytes"), std::string::npos)
      << over.error().Text();
  auto exact = client.Do(base::Background(), {.URL = server.URL() + "/", .MaxBodyBytes = 100'000});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->Body.size(), 100'000u);
}

TEST(HttpClient, TransportAndInputErrors) {
  HttpClient client = directClient();
  int closedPort;
  {
    // The server lives only for this block, leaving a port number that was just in use and now has
    // no listener.
    TestHttpServer gone([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
    closedPort = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  auto refused = client.Do(base::Background(), {.URL = url});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Get \"" + url + "\": ")) << refused.error().Text();

  // Sent as it stands, the line break would end X-A and start a second header, X-B.
  auto injected = client.Do(base::Background(), {.URL = url, .Headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().Is(base::Code::kInvalid));
  auto scheme = client.Do(base::Background(), {.URL = "file:///etc/passwd"});
  EXPECT_FALSE(scheme);
}

TEST(HttpClient, UsesTheProxyRule) {
  TestHttpServer proxy([](const TestHttpServer::Request&) { return TestHttpServer::Reply{.Body = "via proxy"}; });
  // The .invalid domain is reserved and does not resolve, so an answer for cloud.invalid has to
  // come through the proxy. The NoProxy entry matches none of the hosts requested here.
  ProxyEnv env{.HTTPProxy = proxy.URL(), .HTTPSProxy = "", .NoProxy = "skip.invalid"};
  HttpClient client({.ProxySettings = env});
  // The proxy receives the absolute URL; nothing ever leaves loopback.
  auto r = client.Do(base::Background(), {.URL = "http://cloud.invalid/api/x"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Target, "http://cloud.invalid/api/x");
  auto asked = client.ProxyFor("http://cloud.invalid/api/x");
  // Two layers: the outer result says whether the rule could be read, the inner value is empty
  // when the request should go direct.
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ((*asked)->String(), proxy.URL());

  // Loopback never goes through the proxy: the request reaches the proxy server as an origin server.
  auto direct = client.Do(base::Background(), {.URL = proxy.URL() + "/local"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(proxy.Requests().back().Target, "/local");

  // A proxy variable that cannot be read fails the request rather than silently going direct.
  HttpClient broken({.ProxySettings = ProxyEnv{.HTTPProxy = "http://[::1", .HTTPSProxy = "", .NoProxy = ""}});
  // Constructing the client with the unclosed bracket reports nothing; the error comes with the
  // request.
  auto bad = broken.Do(base::Background(), {.URL = "http://cloud.invalid/"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid proxy address"), std::string::npos) << bad.error().Text();
  // A direct client ignores the environment altogether.
  HttpClient direct2({.ProxyMode = HttpClientOptions::Proxy::kDirect, .ProxySettings = env});
  auto none = direct2.ProxyFor("http://cloud.invalid/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace orv::net
