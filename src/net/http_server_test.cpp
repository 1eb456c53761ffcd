#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "testing/sockets.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using orv::testing::SendAll;

// Everything the server sends until it closes the connection (or 10 s pass).
std::string readUntilClosed(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return in + "<still open>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

void pause(std::chrono::milliseconds d) {
  base::Timer t(d);
  base::SelectFirst({&t});
}

ServerOptions withReadLimit(ServerOptions opts, std::chrono::nanoseconds readLimit) {
  opts.ReadLimit = readLimit;
  return opts;
}

// A server with a short read limit whose handler reads the body and answers 202.
class Running {
 public:
  explicit Running(std::chrono::milliseconds readLimit, std::string host = "localhost", ServerOptions opts = {})
      : server(std::move(host), 0,
               [this](ServerResponse& w, ServerRequest& r) {
                 calls.fetch_add(1);
                 if (r.Path == "/hold") {
                   (void)release.Wait(base::Background());
                 }
                 auto body = r.Body->ReadAll(1 << 20);
                 if (!body) {
                   w.Error(400, "failed to read body");
                   return;
                 }
                 w.Status = 202;
               },
               withReadLimit(std::move(opts), readLimit)) {
    task_ = base::Go("test-server", [this] { result = server.ListenAndServe(); });
    for (int i = 0; i < 500 && server.BoundPort() == 0 && !task_.Ended().Ready(); ++i) pause(2ms);
  }
  ~Running() {
    release.Fire();
    (void)server.Shutdown(base::WithTimeout(base::Background(), 5s).first);
    task_.Join();
  }
  std::uint16_t Port() const { return server.BoundPort(); }

  HttpServer server;
  std::atomic<int> calls{0};
  base::Event release;
  base::Result<> result;

 private:
  base::Task task_;
};

TEST(HttpServer, TricklingClientIsCutOffAtTheReadLimit) {
  Running s(200ms);
  ASSERT_NE(s.Port(), 0);
  // Headers a byte at a time: the connection goes before they are complete, the handler never runs.
  int fd = dial(s.Port());
  std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  for (char c : head) {
    SendAll(fd, std::string_view(&c, 1));
    pause(20ms);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  EXPECT_EQ(readUntilClosed(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);
  EXPECT_EQ(s.calls.load(), 0);

  // Headers at once, the body too slowly: the handler's read fails and the answer is 400.
  fd = dial(s.Port());
  SendAll(fd, head + "{");
  std::string resp = readUntilClosed(fd);
  EXPECT_THAT(resp, HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  ::close(fd);
}

TEST(HttpServer, IdleConnectionsAreClosedAndDoNotBlockService) {
  Running s(300ms);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(dial(s.Port()));
  int fd = dial(s.Port());
  SendAll(fd, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_THAT(readUntilClosed(fd), HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  ::close(fd);
  for (int c : idle) {
    EXPECT_EQ(readUntilClosed(c), "");
    ::close(c);
  }
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Running s(5s);
  int idleFd = dial(s.Port());
  int busyFd = dial(s.Port());
  SendAll(busyFd, "POST /hold HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
  while (s.calls.load() == 0) pause(2ms);

  auto r = s.server.Shutdown(base::WithTimeout(base::Background(), 100ms).first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_EQ(readUntilClosed(idleFd), "");

  s.release.Fire();
  EXPECT_TRUE(s.server.Shutdown(base::WithTimeout(base::Background(), 5s).first));
  std::string resp = readUntilClosed(busyFd);
  EXPECT_THAT(resp, HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  ::close(idleFd);
  ::close(busyFd);
  EXPECT_EQ(dial(s.Port()), -1);  // no longer listening
}

// A client that sends a whole over-limit body before it reads gets the answer, not a reset: the server
// shuts its sending side after the answer and drops what still comes.
TEST(HttpServer, OverLimitBodyAnswerReachesAClientThatSendsEverythingFirst) {
  ServerOptions opts;
  opts.BodyLimit = 1 << 20;
  Running s(5s, "localhost", opts);
  for (bool chunked : {false, true}) {
    int fd = dial(s.Port());
    std::string body(4 << 20, 'x');
    std::string request =
        chunked ? fmt::format("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                              body.size(), body)
                : fmt::format("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    EXPECT_TRUE(SendAll(fd, request)) << "reset while sending, chunked: " << chunked;
    std::string resp = readUntilClosed(fd);
    EXPECT_THAT(resp, HasSubstr("HTTP/1.1 400 Bad Request\r\n")) << chunked;
    EXPECT_THAT(resp, HasSubstr("failed to read body\n")) << chunked;
    ::close(fd);
  }
}

// At the cap, a new connection takes the place of an idle one; with none idle it is closed at once and
// unread, and the requests in progress stay served. The accept filter refuses the same way.
TEST(HttpServer, ConnectionCapAndAcceptFilter) {
  std::atomic<bool> refuse{false};
  std::atomic<int> filtered{0};
  ServerOptions opts;
  opts.MaxConnections = 4;
  opts.AcceptFilter = [&](int) {
    filtered.fetch_add(1);
    return !refuse.load();
  };
  // A read limit far beyond the test's own pace: on a loaded machine (sanitizers, parallel tests) the
  // set-up alone can take seconds, and the requests begun must not time out meanwhile.
  Running s(60s, "localhost", opts);
  const std::string request = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(dial(s.Port()));
    SendAll(busy.back(), request.substr(0, 20));  // a request begun: not idle
  }
  for (int i = 0; i < 1000 && s.server.Connections() < 4; ++i) pause(5ms);
  ASSERT_EQ(s.server.Connections(), 4u);
  pause(50ms);

  auto start = std::chrono::steady_clock::now();
  int over = dial(s.Port());
  SendAll(over, request);
  EXPECT_EQ(readUntilClosed(over), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(over);

  // One finishes its request and waits for the next: a new connection takes its place.
  SendAll(busy[0], request.substr(20));
  std::string first;
  char buf[4096];
  ssize_t n = ::recv(busy[0], buf, sizeof buf, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  int next = dial(s.Port());
  SendAll(next, request);
  n = ::recv(next, buf, sizeof buf, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_EQ(readUntilClosed(busy[0]), "");  // the idle one was closed
  ::close(busy[0]);
  ::close(next);
  const std::string closing = "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  for (size_t i = 1; i < busy.size(); ++i) {
    SendAll(busy[i], closing.substr(20));
    EXPECT_THAT(readUntilClosed(busy[i]).substr(0, 30), HasSubstr("HTTP/1.1 202 Accepted")) << i;
    ::close(busy[i]);
  }

  refuse = true;
  int refused = dial(s.Port());
  SendAll(refused, request);
  EXPECT_EQ(readUntilClosed(refused), "");
  ::close(refused);
  EXPECT_EQ(s.calls.load(), 5);
  EXPECT_EQ(filtered.load(), 7);
}

// The client reads its answer before the server has put the connection back among those waiting for a
// request. A connection accepted at the cap in that moment must still take its place, not be refused while
// the answered one stays open until its read limit. A client that does not read a large answer holds the
// moment open: the server is still writing when the new connection comes.
TEST(HttpServer, AtTheCapAConnectionBeingAnsweredMakesRoom) {
  const std::string big(16 << 20, 'x');
  ServerOptions opts;
  opts.MaxConnections = 1;
  HttpServer server("localhost", 0,
                    [&](ServerResponse& w, ServerRequest& r) {
                      w.Status = r.Path == "/big" ? 200 : 202;
                      if (r.Path == "/big") w.Body = big;
                    },
                    withReadLimit(std::move(opts), 60s));  // no read limit ends anything here
  base::Task serving = base::Go("server", [&] { (void)server.ListenAndServe(); });
  for (int i = 0; i < 500 && server.BoundPort() == 0; ++i) pause(2ms);

  int answered = dial(server.BoundPort());
  SendAll(answered, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  pollfd p{answered, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);  // the answer has begun; the server waits for room to write
  ASSERT_EQ(server.Connections(), 1u);

  auto start = std::chrono::steady_clock::now();
  int next = dial(server.BoundPort());
  SendAll(next, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
  pollfd q{next, POLLIN, 0};
  std::string got;
  if (::poll(&q, 1, 2'000) == 1) {
    char buf[512];
    ssize_t n = ::recv(next, buf, sizeof buf, 0);
    got.assign(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The answer that was going out arrives whole, and then the connection ends.
  std::string resp = readUntilClosed(answered);
  EXPECT_THAT(resp.substr(0, 40), HasSubstr("HTTP/1.1 200 OK\r\n"));
  auto bodyAt = resp.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(resp.size() - bodyAt - 4, big.size()) << resp.substr(resp.size() - std::min<size_t>(resp.size(), 20));
  ::close(answered);
  ::close(next);
  EXPECT_TRUE(server.Shutdown(base::WithTimeout(base::Background(), 5s).first));
  serving.Join();
}

// A deferred answer given from another thread, before or after the handler returned, reaches the client
// and the connection carries on; a client that goes first is told through onGone.
TEST(HttpServer, DeferredAnswers) {
  std::mutex mu;
  std::vector<Responder> parked;
  base::Event gone;
  HttpServer server("localhost", 0,
                    [&](ServerResponse& w, ServerRequest& r) {
                      auto responder = r.Defer([&] { gone.Fire(); });
                      ASSERT_TRUE(responder);
                      if (r.Path == "/now") {
                        ServerResponse a;
                        a.Status = 201;
                        responder->Finish(a);  // before the handler returns
                        return;
                      }
                      w.Status = 500;  // ignored: the answer is deferred
                      std::lock_guard lock(mu);
                      parked.push_back(std::move(*responder));
                    },
                    withReadLimit({}, 5s));
  base::Task serving = base::Go("server", [&] { (void)server.ListenAndServe(); });
  for (int i = 0; i < 500 && server.BoundPort() == 0; ++i) pause(2ms);
  int fd = dial(server.BoundPort());
  SendAll(fd, "GET /now HTTP/1.1\r\nHost: a\r\n\r\n");
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), HasSubstr("HTTP/1.1 201 Created\r\n"));
  SendAll(fd, "GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!parked.empty()) break;
    }
    pause(5ms);
  }
  base::Task finisher = base::Go("finisher", [&] {
    ServerResponse a;
    a.Status = 202;
    std::lock_guard lock(mu);
    parked.back().Finish(a);
  });
  finisher.Join();
  n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  // Parked again; the client goes; onGone runs; the owed answer is still given and the connection goes.
  SendAll(fd, "GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (parked.size() == 2) break;
    }
    pause(5ms);
  }
  ::close(fd);
  EXPECT_TRUE(gone.Wait(base::WithTimeout(base::Background(), 5s).first));
  {
    std::lock_guard lock(mu);
    parked.back().Finish(ServerResponse{});
  }
  EXPECT_TRUE(server.Shutdown(base::WithTimeout(base::Background(), 5s).first));
  serving.Join();
}

TEST(HttpServer, ListensOnLoopbackOnly) {
  HttpServer wildcard("0.0.0.0", 0, [](ServerResponse&, ServerRequest&) {}, ServerOptions{.ReadLimit = 1s});
  auto r = wildcard.ListenAndServe();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("no loopback address"));
}

}  // namespace
}  // namespace orv::net
