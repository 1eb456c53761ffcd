// The HTTP client's transport: TLS verification, proxies and tunnels, connection reuse and the shapes of
// a response body. Servers here are small blocking ones on loopback, written for what each test needs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "testing/http_test_server.h"
#include "testing/sockets.h"

namespace orv::net {
namespace {

using testing::TestHttpServer;

// __FILE__ can be relative to the build directory, which is not where the tests run.
const std::filesystem::path kTlsDir = std::filesystem::path(ORV_NET_TESTDATA_DIR) / "tls";

using orv::testing::SendAll;

// Reads up to and including the blank line that ends a request head; "" when the peer goes first.
std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return "";
    head += c;
  }
  return head;
}

bool readExact(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void splice(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// A loopback listener that runs serve(fd) for each connection on a thread of its own. Connections still
// open when it is destroyed are shut down, so that their threads end.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve, int family = AF_INET) : serve_(std::move(serve)) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        std::lock_guard lock(mu_);
        open_.push_back(c);
        accepted_++;
        threads_.emplace_back([this, c] {
          // OpenSSL writes with write(): a client that hangs up must not raise SIGPIPE for the process.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          serve_(c);
        });
      }
    });
  }
  ~Listener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;  // guards open_ and threads_
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// What both test TLS servers share: a context with one of the test certificates, the TLS accept and the
// request heads read so far. Derived classes keep their Listener as their last member, so its threads end
// before this part goes away.
class TlsEndpoint {
 public:
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 protected:
  explicit TlsEndpoint(const std::string& name) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_use_certificate_chain_file(ctx_.get(), (kTlsDir / (name + ".pem")).c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), (kTlsDir / (name + ".key")).c_str(), SSL_FILETYPE_PEM);
  }

  // Runs session on the connection once the TLS handshake has succeeded.
  void accept(int fd, const std::function<void(SSL*)>& session) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) session(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  // Reads and records one request head; nullopt when the connection ends first.
  std::optional<std::string> readHead(SSL* ssl) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
    if (head.find("\r\n\r\n") == std::string::npos) return std::nullopt;
    std::lock_guard lock(mu_);
    heads_.push_back(head);
    return head;
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  mutable std::mutex mu_;  // guards heads_ and what derived classes record
  std::vector<std::string> heads_;
};

// An HTTPS server that answers every request with 200 "ok" and records the SNI name and request heads.
class TlsServer : public TlsEndpoint {
 public:
  explicit TlsServer(const std::string& name, int family = AF_INET, bool oldTlsOnly = false)
      : TlsEndpoint(name), listener_([this](int fd) { serve(fd); }, family) {
    if (oldTlsOnly) {
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_1_VERSION);
    }
  }
  bool Ok() const { return listener_.Ok(); }
  int Port() const { return listener_.Port(); }
  int Accepted() const { return listener_.Accepted(); }
  std::vector<std::string> ServerNames() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve(int fd) {
    accept(fd, [this](SSL* ssl) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(mu_);
        names_.push_back(sni != nullptr ? sni : "");
      }
      while (readHead(ssl)) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
      }
    });
  }

  std::vector<std::string> names_;
  Listener listener_;  // last: its threads end before the members they use go away
};

// Sets SSL_CERT_FILE for one scope; clients read it when they are made.
class CaFile {
 public:
  explicit CaFile(const std::string& name) {
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) old_ = old;
    setenv("SSL_CERT_FILE", (kTlsDir / name).c_str(), 1);
  }
  ~CaFile() { old_ ? setenv("SSL_CERT_FILE", old_->c_str(), 1) : unsetenv("SSL_CERT_FILE"); }

 private:
  std::optional<std::string> old_;
};

HttpClient directClient() { return HttpClient({.ProxyMode = HttpClientOptions::Proxy::kDirect}); }

TEST(HttpClientTls, VerifiesTheChainAndTheName) {
  struct Case {
    std::string cert, ca, host;
    int family;
    std::string wantError;  // "" for success
    std::string wantSni;    // the name the server saw, on success
  };
  for (const Case& c : std::initializer_list<Case>{
           {"localhost", "ca.pem", "localhost", AF_INET, "", "localhost"},
           {"localhost", "ca.pem", "127.0.0.1", AF_INET, "", ""},
           {"localhost", "ca.pem", "[::1]", AF_INET6, "", ""},
           {"other", "ca.pem", "localhost", AF_INET, "certificate verify failed: hostname mismatch", "localhost"},
           {"other", "ca.pem", "127.0.0.1", AF_INET, "certificate verify failed: IP address mismatch", ""},
           {"localhost", "untrusted-ca.pem", "localhost", AF_INET,
            "certificate verify failed: unable to get local issuer certificate", "localhost"},
       }) {
    TlsServer server(c.cert, c.family);
    if (!server.Ok()) {
      // A machine without IPv6 loopback cannot run that case.
      EXPECT_EQ(c.family, AF_INET6) << "no loopback listener for " << c.host;
      continue;
    }
    CaFile ca(c.ca);
    HttpClient client = directClient();
    std::string url = "https://" + c.host + ":" + std::to_string(server.Port()) + "/x?y=1";
    auto r = client.Do(base::Background(), {.URL = url, .Timeout = std::chrono::seconds(10)});
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << url << ": " << r.error().Text();
      EXPECT_EQ(r->Status, 200);
      EXPECT_EQ(r->Body, "ok");
      ASSERT_EQ(server.Heads().size(), 1u);
      EXPECT_TRUE(server.Heads()[0].starts_with("GET /x?y=1 HTTP/1.1\r\nHost: " + c.host + ":")) << server.Heads()[0];
      // SNI carries names only, never an IP address.
      EXPECT_EQ(server.ServerNames(), std::vector<std::string>{c.wantSni}) << url;
    } else {
      ASSERT_FALSE(r) << url;
      EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": TLS handshake with " + c.host + " failed: " + c.wantError);
      EXPECT_TRUE(server.Heads().empty());
    }
  }
}

TEST(HttpClientTls, RefusesTlsOlderThan12) {
  TlsServer server("localhost", AF_INET, /*oldTlsOnly=*/true);
  CaFile ca("ca.pem");
  HttpClient client = directClient();
  auto r = client.Do(base::Background(), {.URL = "https://localhost:" + std::to_string(server.Port()) + "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("TLS handshake with localhost failed: "), std::string::npos) << r.error().Text();
}

// An HTTP proxy that answers CONNECT and tunnels every connection to one backend port, whatever the target.
class ConnectProxy {
 public:
  ConnectProxy(int backend, int status = 200)
      : backend_(backend), status_(status), listener_([this](int fd) { serve(fd); }) {}
  int Port() const { return listener_.Port(); }
  int Accepted() const { return listener_.Accepted(); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(int fd) {
    std::string head = readHead(fd);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (status_ != 200) {
      SendAll(fd, "HTTP/1.1 " + std::to_string(status_) + " Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int up = connectLoopback(backend_);
    if (up < 0) return;
    if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) splice(fd, up);
    ::close(up);
  }

  int backend_;
  int status_;
  mutable std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  Listener listener_;
};

TEST(HttpClientProxy, TunnelsHttpsThroughAnHttpProxyWithItsCredentials) {
  CaFile ca("ca.pem");
  TlsServer origin("other");  // names other.example, which only the proxy "resolves"
  ConnectProxy proxy(origin.Port());
  std::string proxyUrl = "http://u:p%40ss@127.0.0.1:" + std::to_string(proxy.Port());
  HttpClient client({.ProxySettings = ProxyEnv{.HTTPProxy = "", .HTTPSProxy = proxyUrl, .NoProxy = ""}});
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(base::Background(), {.URL = "https://other.example/api/x", .Timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, "ok");
  }
  // One tunnel, reused; the proxy got the credentials decoded ("p@ss"), the origin the name via SNI.
  EXPECT_EQ(proxy.Accepted(), 1);
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_EQ(proxy.Heads()[0],
            "CONNECT other.example:443 HTTP/1.1\r\nHost: other.example:443\r\n"
            "Proxy-Authorization: Basic dTpwQHNz\r\n\r\n");
  EXPECT_EQ(origin.ServerNames(), std::vector<std::string>{"other.example"});
  ASSERT_EQ(origin.Heads().size(), 2u);
  EXPECT_EQ(origin.Heads()[1], "GET /api/x HTTP/1.1\r\nHost: other.example\r\n\r\n");

  // A proxy that refuses the tunnel: the error names its answer.
  ConnectProxy refusing(origin.Port(), 407);
  HttpClient refused({.ProxySettings = ProxyEnv{
                          .HTTPProxy = "", .HTTPSProxy = "127.0.0.1:" + std::to_string(refusing.Port()), .NoProxy = ""}});
  auto r = refused.Do(base::Background(), {.URL = "https://other.example/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refused the tunnel to other.example:443: 407 Proxy Authentication Required"),
            std::string::npos)
      << r.error().Text();
}

// An https proxy with the localhost certificate: CONNECT tunnels to one backend port; any other request
// it answers itself, with the request line as the body.
class TlsProxy : public TlsEndpoint {
 public:
  explicit TlsProxy(int backend)
      : TlsEndpoint("localhost"), backend_(backend), listener_([this](int fd) { serve(fd); }) {}
  int Port() const { return listener_.Port(); }

 private:
  static void relay(SSL* ssl, int fd, int up) {
    char buf[16384];
    for (;;) {
      bool fromClient = SSL_pending(ssl) > 0, fromUp = false;
      if (!fromClient) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 5000) <= 0) return;
        fromClient = p[0].revents != 0;
        fromUp = p[1].revents != 0;
      }
      if (fromClient) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || !SendAll(up, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
      if (fromUp) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
      }
    }
  }

  void serve(int fd) {
    accept(fd, [this, fd](SSL* ssl) {
      auto head = readHead(ssl);
      if (!head) return;
      if (head->starts_with("CONNECT ")) {
        int up = connectLoopback(backend_);
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (up >= 0 && SSL_write(ssl, ok.data(), static_cast<int>(ok.size())) > 0) relay(ssl, fd, up);
        if (up >= 0) ::close(up);
      } else {
        std::string line = head->substr(0, head->find("\r\n"));
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    });
  }

  int backend_;
  Listener listener_;
};

TEST(HttpClientProxy, HttpsProxyIsVerifiedAndCarriesTunnelsAndPlainRequests) {
  CaFile ca("ca.pem");
  TlsServer origin("other");
  TlsProxy proxy(origin.Port());
  std::string proxyUrl = "https://localhost:" + std::to_string(proxy.Port());
  HttpClient client({.ProxySettings = ProxyEnv{.HTTPProxy = proxyUrl, .HTTPSProxy = proxyUrl, .NoProxy = ""}});
  // TLS to the origin inside TLS to the proxy.
  auto tunneled = client.Do(base::Background(), {.URL = "https://other.example/t", .Timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(tunneled) << tunneled.error().Text();
  EXPECT_EQ(tunneled->Body, "ok");
  EXPECT_EQ(origin.ServerNames(), std::vector<std::string>{"other.example"});
  auto plain = client.Do(base::Background(), {.URL = "http://cloud.invalid/p", .Timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Body, "GET http://cloud.invalid/p HTTP/1.1");
  ASSERT_EQ(proxy.Heads().size(), 2u);
  EXPECT_TRUE(proxy.Heads()[0].starts_with("CONNECT other.example:443 HTTP/1.1\r\n")) << proxy.Heads()[0];

  // The proxy's own certificate is checked like any other.
  CaFile untrusted("untrusted-ca.pem");
  HttpClient wary({.ProxySettings = ProxyEnv{.HTTPProxy = proxyUrl, .HTTPSProxy = proxyUrl, .NoProxy = ""}});
  auto r = wary.Do(base::Background(), {.URL = "http://cloud.invalid/p"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"http://cloud.invalid/p\": proxy " + proxyUrl +
                                  ": TLS handshake with localhost failed: certificate verify failed: unable to get "
                                  "local issuer certificate");
  EXPECT_EQ(proxy.Heads().size(), 2u);
}

TEST(HttpClientProxy, PlainHttpThroughAnHttpProxyCarriesTheProxyCredentials) {
  TestHttpServer proxy([](const TestHttpServer::Request&) { return TestHttpServer::Reply{.Body = "via proxy"}; });
  std::string proxyUrl = "http://bob:s3cret@127.0.0.1:" + std::to_string(proxy.Port());
  HttpClient client({.ProxySettings = ProxyEnv{.HTTPProxy = proxyUrl, .HTTPSProxy = "", .NoProxy = ""}});
  auto r = client.Do(base::Background(), {.URL = "http://cloud.invalid:8080/a?b=c#frag"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const auto seen = proxy.Requests()[0];
  EXPECT_EQ(seen.Target, "http://cloud.invalid:8080/a?b=c");
  EXPECT_EQ(seen.Header("Host"), "cloud.invalid:8080");
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic Ym9iOnMzY3JldA==");
}

// A SOCKS5 server (RFC 1928, with RFC 1929 login when it is given credentials) that connects every request
// to one backend port and records what the client asked for.
class SocksServer {
 public:
  SocksServer(int backend, std::string user = "", std::string password = "")
      : backend_(backend), user_(std::move(user)), password_(std::move(password)),
        listener_([this](int fd) { serve(fd); }) {}
  int Port() const { return listener_.Port(); }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void record(std::string s) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(s));
  }
  void serve(int fd) {
    unsigned char hello[2];
    if (!readExact(fd, hello, 2) || hello[0] != 5) return;
    std::string methods(hello[1], '\0');
    if (!readExact(fd, methods.data(), methods.size())) return;
    bool wantLogin = !user_.empty();
    unsigned char method = wantLogin ? 2 : 0;
    if (methods.find(static_cast<char>(method)) == std::string::npos) {
      SendAll(fd, std::string("\x05\xff", 2));
      return;
    }
    SendAll(fd, std::string("\x05", 1) + static_cast<char>(method));
    if (wantLogin) {
      unsigned char ver, len;
      std::string user, password;
      if (!readExact(fd, &ver, 1) || !readExact(fd, &len, 1)) return;
      user.resize(len);
      if (!readExact(fd, user.data(), len) || !readExact(fd, &len, 1)) return;
      password.resize(len);
      if (!readExact(fd, password.data(), len)) return;
      bool ok = user == user_ && password == password_;
      SendAll(fd, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
      if (!ok) return;
    }
    unsigned char req[4];
    if (!readExact(fd, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 3) {
      unsigned char len;
      if (!readExact(fd, &len, 1)) return;
      host.resize(len);
      if (!readExact(fd, host.data(), len)) return;
    } else {
      size_t n = req[3] == 1 ? 4 : 16;
      unsigned char addr[16];
      if (!readExact(fd, addr, n)) return;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, addr, text, sizeof text);
      host = text;
    }
    unsigned char port[2];
    if (!readExact(fd, port, 2)) return;
    record(host + ":" + std::to_string(port[0] * 256 + port[1]));
    int up = connectLoopback(backend_);
    if (up < 0) return;
    if (SendAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) splice(fd, up);
    ::close(up);
  }

  int backend_;
  std::string user_, password_;
  mutable std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
  Listener listener_;
};

TEST(HttpClientProxy, Socks5SendsTheHostNameAndLogsIn) {
  CaFile ca("ca.pem");
  TestHttpServer plain([](const TestHttpServer::Request& r) { return TestHttpServer::Reply{.Body = r.Target}; });
  TlsServer tls("other");
  SocksServer open(plain.Port());
  SocksServer guarded(tls.Port(), "alice", "pa:ss");
  struct Case {
    std::string proxy, url, wantBody, wantAsked;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"socks5h://127.0.0.1:" + std::to_string(open.Port()), "http://cloud.invalid/p", "/p", "cloud.invalid:80"},
           {"socks5://127.0.0.1:" + std::to_string(open.Port()), "http://10.1.2.3:81/q", "/q", "10.1.2.3:81"},
           {"socks5://alice:pa%3Ass@127.0.0.1:" + std::to_string(guarded.Port()), "https://other.example/", "ok",
            "other.example:443"},
       }) {
    HttpClient client({.ProxySettings = ProxyEnv{.HTTPProxy = c.proxy, .HTTPSProxy = c.proxy, .NoProxy = ""}});
    auto r = client.Do(base::Background(), {.URL = c.url, .Timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->Body, c.wantBody);
  }
  EXPECT_EQ(open.Asked(), (std::vector<std::string>{"cloud.invalid:80", "10.1.2.3:81"}));
  EXPECT_EQ(guarded.Asked(), std::vector<std::string>{"other.example:443"});

  // Wrong credentials end at the proxy.
  HttpClient wrong({.ProxySettings = ProxyEnv{
                        .HTTPProxy = "socks5://alice:nope@127.0.0.1:" + std::to_string(guarded.Port()),
                        .HTTPSProxy = "", .NoProxy = ""}});
  auto r = wrong.Do(base::Background(), {.URL = "http://cloud.invalid/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("user name or password rejected"), std::string::npos) << r.error().Text();
}

// A server that plays a fixed script per connection: for each request on it, the next reply from the
// list ("" closes the connection without answering).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::vector<std::string>> perConnection)
      : script_(std::move(perConnection)), listener_([this](int fd) { serve(fd); }) {}
  int Port() const { return listener_.Port(); }
  int Accepted() const { return listener_.Accepted(); }
  int Requests() const { return requests_.load(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  void serve(int fd) {
    size_t index = static_cast<size_t>(next_++);
    if (index >= script_.size()) return;
    for (const std::string& reply : script_[index]) {
      if (readHead(fd).empty()) return;
      requests_++;
      if (reply.empty() || !SendAll(fd, reply)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    ::shutdown(fd, SHUT_WR);
  }

  std::vector<std::vector<std::string>> script_;
  std::atomic<int> next_{0};
  std::atomic<int> requests_{0};
  Listener listener_;
};

TEST(HttpClient, RetriesOnceWhenAReusedConnectionWasClosedUnanswered) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The first connection answers once, then closes as the second request arrives.
  ScriptedServer server({{ok, ""}, {ok}});
  HttpClient client = directClient();
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(base::Background(), {.Method = "POST", .URL = server.URL() + "/", .Body = "x"});
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->Body, "ok");
  }
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.Requests(), 3);

  // A new connection closed unanswered is an error, not retried.
  ScriptedServer silent({{""}, {ok}});
  auto r = client.Do(base::Background(), {.URL = silent.URL() + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + silent.URL() + "/\": empty reply from server (connection closed by the peer)");
  EXPECT_EQ(silent.Accepted(), 1);
}

TEST(HttpClient, ReadsEveryShapeOfBody) {
  struct Case {
    std::string name, method, reply, wantBody;
    bool reusable;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"chunked", "GET",
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-b: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
            "hello world", true},
           {"until close", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-b: 2\r\n\r\nto the end", "to the end", false},
           {"head", "HEAD", "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-b: 2\r\nContent-Length: 1000\r\n\r\n", "", true},
           {"continue first", "GET",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\nx-b: 2\r\nContent-Length: 3\r\n\r\nabc", "abc",
            true},
       }) {
    const std::string again = "HTTP/1.1 204 No Content\r\n\r\n";
    ScriptedServer server(c.reusable ? std::vector<std::vector<std::string>>{{c.reply, again}}
                                     : std::vector<std::vector<std::string>>{{c.reply}, {again}});
    HttpClient client = directClient();
    auto r = client.Do(base::Background(), {.Method = c.method, .URL = server.URL() + "/", .Timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Status, 200) << c.name;
    EXPECT_EQ(r->Body, c.wantBody) << c.name;
    ASSERT_GE(r->Headers.size(), 2u) << c.name;
    EXPECT_EQ(r->Headers[0], (std::pair<std::string, std::string>{"X-A", "1"})) << c.name;
    EXPECT_EQ(r->Headers[1], (std::pair<std::string, std::string>{"x-b", "2"})) << c.name;
    // The next request goes on the same connection when the answer allowed it.
    auto next = client.Do(base::Background(), {.URL = server.URL() + "/", .Timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(next) << c.name << ": " << next.error().Text();
    EXPECT_EQ(next->Status, 204);
    EXPECT_EQ(server.Accepted(), c.reusable ? 1 : 2) << c.name;
  }
}

}  // namespace
}  // namespace orv::net
