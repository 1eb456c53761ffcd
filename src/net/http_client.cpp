#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/duration.h"
#include "base/strings.h"
#include "net/resolver.h"
#include "net/trust_store.h"

namespace orv::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

// Nothing in asio can be woken by a context, so a request that waits on its socket looks at the context
// at least this often. Deadlines need no polling: the wait ends at them.
constexpr auto kCancelPoll = 50ms;
constexpr auto kConnectLimit = 30s;
// Idle connections: how many are kept, per destination and in all, and for how long (the batch client's
// numbers, which are also sensible for every other user).
constexpr size_t kMaxIdlePerKey = 16;
constexpr size_t kMaxIdle = 32;
constexpr auto kMaxIdleTime = 120s;
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;

using Tls = ssl::stream<tcp::socket&>;
using TlsInTls = ssl::stream<Tls&>;

// "POST" -> "Post", so errors read `Post "https://host/path": cause`.
std::string methodLabel(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// System messages start with a capital ("Connection refused"); error texts here are lower case.
std::string lowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return base::FormatDuration(d);
  return std::to_string(d.count()) + "ms";
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualFold(h.first, name); });
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }


// "host:port" as a Host header or CONNECT target shows it, with brackets around an IPv6 address.
std::string hostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// One connection with the io_context that drives it. TLS layers refer to the socket (and an inner TLS
// layer to the outer one), so they are declared after what they wrap and destroyed before it.
struct Conn {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  std::unique_ptr<Tls> tls;         // TLS to the origin, or to an https proxy
  std::unique_ptr<TlsInTls> inner;  // TLS to the origin inside an https proxy's tunnel
  beast::flat_buffer buf;
  std::string key;
  Clock::time_point idleSince{};

  // Calls f with the stream that carries the HTTP exchange.
  template <class F>
  decltype(auto) with(F&& f) {
    if (inner) return f(*inner);
    if (tls) return f(*tls);
    return f(sock);
  }

  // An idle connection that has anything to read has been closed by the server (or sent something
  // unasked); either way it cannot carry another request.
  bool stale() {
    if (!sock.is_open() || buf.size() != 0) return true;
    pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

struct OpResult {
  ErrorCode ec;
  size_t n = 0;
  std::optional<base::Error> stopped;  // the context ended or a time limit passed; the connection is unusable
};

// Runs the asynchronous operations of one request on its connection's io_context, ending them when the
// context ends or the request's time limit passes.
class Call {
 public:
  Call(const base::Context& ctx, std::optional<Clock::time_point> limitAt, std::function<base::Error()> limitError)
      : ctx_(ctx), limitAt_(limitAt), limitError_(std::move(limitError)) {}

  // start(handler) begins one operation on c. Blocks until it completes or is stopped. phaseAt, when
  // set, is an earlier limit of the current phase; phaseError names it.
  template <class Start>
  OpResult run(Conn& c, Start&& start, std::optional<Clock::time_point> phaseAt = std::nullopt,
               const std::function<base::Error()>& phaseError = {}) {
    OpResult r;
    bool done = false;
    c.ioc.restart();
    start([&](const ErrorCode& ec, auto... rest) {
      r.ec = ec;
      ((r.n = static_cast<size_t>(rest)), ...);
      done = true;
    });
    while (!done) {
      if (auto err = ctx_.Err()) {
        r.stopped = *err;
        break;
      }
      auto now = Clock::now();
      if (limitAt_ && now >= *limitAt_) {
        r.stopped = limitError_();
        break;
      }
      if (phaseAt && now >= *phaseAt) {
        r.stopped = phaseError();
        break;
      }
      auto until = now + kCancelPoll;
      if (limitAt_ && *limitAt_ < until) until = *limitAt_;
      if (phaseAt && *phaseAt < until) until = *phaseAt;
      c.ioc.run_one_until(until);
      if (c.ioc.stopped() && !done) {
        r.stopped = base::Error("internal error: the operation was lost");
        break;
      }
    }
    if (r.stopped) {
      // Closing the socket ends the operation; its handler still has to run before r goes away.
      ErrorCode ignored;
      c.sock.close(ignored);
      c.ioc.restart();
      while (!done && c.ioc.run_one() > 0) {
      }
    }
    return r;
  }

  // The addresses of host, looked up in this thread as the hosts file and DNS say (resolver.h), within
  // the request's limits: the limit's own error when it passes first.
  base::Result<std::vector<std::string>> resolve(const std::string& host) {
    auto r = ResolveHost(ctx_, host, limitAt_);
    if (!r && !ctx_.Err() && limitAt_ && Clock::now() >= *limitAt_) return base::Fail(limitError_());
    return r;
  }

 private:
  const base::Context& ctx_;
  std::optional<Clock::time_point> limitAt_;
  std::function<base::Error()> limitError_;
};

std::string describe(const ErrorCode& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream)
    return "connection closed by the peer";
  return lowerFirst(ec.message());
}

base::Result<> writeAll(Call& call, Conn& c, auto& stream, const std::vector<asio::const_buffer>& bufs, bool* failed) {
  OpResult r = call.run(c, [&](auto h) { asio::async_write(stream, bufs, std::move(h)); });
  if (r.stopped) return base::Fail(*r.stopped);
  if (r.ec) {
    if (failed != nullptr) *failed = true;
    return base::Fail(base::Error("failed to send the request: " + describe(r.ec)));
  }
  return {};
}

base::Result<> resolveAndConnect(Call& call, Conn& c, const std::string& host, const std::string& port) {
  auto addresses = call.resolve(host);
  if (!addresses) return base::Fail(addresses.error());
  const auto portNumber = static_cast<unsigned short>(std::atoi(port.c_str()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) {
    ErrorCode ec;
    auto address = asio::ip::make_address(a, ec);
    if (!ec) endpoints.emplace_back(address, portNumber);
  }
  if (endpoints.empty()) return base::Fail(base::Error("could not resolve host: " + host));
  const auto phaseAt = Clock::now() + kConnectLimit;
  auto phaseError = [&] {
    return base::Error("connection to " + host + " port " + port + " timed out after " + base::FormatDuration(kConnectLimit),
                 base::Code::kTimeout);
  };
  ErrorCode last;
  for (const auto& endpoint : endpoints) {
    ErrorCode ignored;
    c.sock.close(ignored);
    OpResult r = call.run(c, [&](auto h) { c.sock.async_connect(endpoint, std::move(h)); }, phaseAt,
                          phaseError);
    if (r.stopped) return base::Fail(*r.stopped);
    if (!r.ec) {
      c.sock.set_option(tcp::no_delay(true), ignored);
      c.sock.set_option(asio::socket_base::keep_alive(true), ignored);
      return {};
    }
    last = r.ec;
  }
  return base::Fail(base::Error("failed to connect to " + host + " port " + port + ": " + describe(last), base::Code::kOther,
                    last.category() == boost::system::system_category() ? last.value() : 0));
}

// The TLS handshake with host, which the peer's certificate must name (a name, or an IP address for an IP
// literal); SNI carries names only.
template <class Next>
base::Result<> handshake(Call& call, Conn& c, ssl::stream<Next>& s, const std::string& host) {
  SSL* h = s.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(h);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = true;
  if (IsIPLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(h, host.c_str()) == 1 && SSL_set1_host(h, host.c_str()) == 1;
  }
  if (!ok) return base::Fail(base::Error("failed to set up TLS for " + host));
  OpResult r = call.run(c, [&](auto cb) { s.async_handshake(ssl::stream_base::client, std::move(cb)); });
  if (r.stopped) return base::Fail(*r.stopped);
  if (r.ec) {
    long verify = SSL_get_verify_result(h);
    std::string why = verify != X509_V_OK
                          ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                          : describe(r.ec);
    return base::Fail(base::Error("TLS handshake with " + host + " failed: " + why));
  }
  return {};
}

// Asks an HTTP proxy on stream for a tunnel to host:port.
base::Result<> connectTunnel(Call& call, Conn& c, auto& stream, const std::string& target, const URL& proxy) {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.User.empty() || proxy.HasPassword)
    head += "Proxy-Authorization: Basic " +
            base64(percentDecode(proxy.User) + ":" + percentDecode(proxy.Password)) + "\r\n";
  head += "\r\n";
  if (auto w = writeAll(call, c, stream, {asio::buffer(head)}, nullptr); !w)
    return base::Fail("proxy " + proxy.Redacted(), w.error());
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.skip(true);  // a tunnel's answer has no body; what follows belongs to the tunnel
  OpResult r = call.run(c, [&](auto h) { bhttp::async_read_header(stream, c.buf, parser, std::move(h)); });
  if (r.stopped) return base::Fail(*r.stopped);
  if (r.ec) return base::Fail(base::Error("proxy " + proxy.Redacted() + " did not answer the tunnel request: " + describe(r.ec)));
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2)
    return base::Fail(base::Error("proxy " + proxy.Redacted() + " refused the tunnel to " + target + ": " +
                      std::to_string(res.result_int()) + " " + std::string(res.reason())));
  if (c.buf.size() != 0) return base::Fail(base::Error("proxy " + proxy.Redacted() + " sent data before the tunnel was set up"));
  return {};
}

// The parts of a request URL the client needs.
struct Target {
  URL url;
  bool https = false;
  std::string port;
  std::string hostHeader;  // "host" or "host:port" when the port is not the scheme's default
  std::string path;        // origin-form: path and query, never empty, no fragment
};

base::Result<Target> parseTarget(const std::string& text) {
  auto u = ParseURL(text);
  if (!u) return base::Fail(u.error());
  Target t;
  t.url = *u;
  if (u->Scheme != "http" && u->Scheme != "https")
    return base::Fail(base::Error("unsupported protocol scheme \"" + u->Scheme + "\"", base::Code::kInvalid));
  t.https = u->Scheme == "https";
  t.port = u->EffectivePort();
  bool defaultPort = t.port == (t.https ? "443" : "80");
  t.hostHeader = defaultPort ? (u->Host.find(':') != std::string::npos ? "[" + u->Host + "]" : u->Host)
                             : hostPort(u->Host, t.port);
  t.path = u->Rest.substr(0, u->Rest.find('#'));
  if (t.path.empty() || t.path.front() != '/') t.path = "/" + t.path;
  return t;
}

// RFC 1928's CONNECT through a SOCKS5 proxy, with RFC 1929's user name and password when the proxy URL
// carries them. The host name goes to the proxy unresolved, for socks5 as for socks5h: the proxy may be
// the only way to reach the name servers that know it.
base::Result<> socksConnect(Call& call, Conn& c, const URL& proxy, const std::string& host, const std::string& port) {
  auto fail = [&](std::string why) { return base::Fail(base::Error("SOCKS proxy " + proxy.Redacted() + ": " + why)); };
  auto transfer = [&](bool write, void* data, size_t n) -> base::Result<> {
    OpResult r = write ? call.run(c, [&](auto h) { asio::async_write(c.sock, asio::buffer(data, n), std::move(h)); })
                       : call.run(c, [&](auto h) { asio::async_read(c.sock, asio::buffer(data, n), std::move(h)); });
    if (r.stopped) return base::Fail(*r.stopped);
    if (r.ec) return fail(describe(r.ec));
    return {};
  };
  const std::string user = percentDecode(proxy.User), password = percentDecode(proxy.Password);
  const bool auth = !user.empty() || proxy.HasPassword;
  if (user.size() > 255 || password.size() > 255) return fail("user name or password longer than 255 bytes");
  if (host.size() > 255) return fail("host name longer than 255 bytes");

  std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  unsigned char choice[2];
  if (auto r = transfer(true, greeting.data(), greeting.size()); !r) return r;
  if (auto r = transfer(false, choice, 2); !r) return r;
  if (choice[0] != 5) return fail("not a SOCKS5 server");
  if (choice[1] == 2 && auth) {
    std::string login = "\x01" + std::string(1, static_cast<char>(user.size())) + user +
                        std::string(1, static_cast<char>(password.size())) + password;
    unsigned char verdict[2];
    if (auto r = transfer(true, login.data(), login.size()); !r) return r;
    if (auto r = transfer(false, verdict, 2); !r) return r;
    if (verdict[1] != 0) return fail("user name or password rejected");
  } else if (choice[1] != 0) {
    return fail(auth ? "no acceptable authentication method" : "the proxy requires authentication");
  }

  std::string request("\x05\x01\x00", 3);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<char*>(addr), 16);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  int portNumber = std::atoi(port.c_str());
  request += static_cast<char>((portNumber >> 8) & 0xff);
  request += static_cast<char>(portNumber & 0xff);
  if (auto r = transfer(true, request.data(), request.size()); !r) return r;
  unsigned char reply[4];
  if (auto r = transfer(false, reply, 4); !r) return r;
  if (reply[0] != 5) return fail("not a SOCKS5 server");
  if (reply[1] != 0) {
    static constexpr const char* kReasons[] = {"succeeded",
                                               "general failure",
                                               "connection not allowed by ruleset",
                                               "network unreachable",
                                               "host unreachable",
                                               "connection refused",
                                               "TTL expired",
                                               "command not supported",
                                               "address type not supported"};
    std::string why = reply[1] < std::size(kReasons) ? kReasons[reply[1]] : "error " + std::to_string(reply[1]);
    return fail("cannot connect to " + hostPort(host, port) + ": " + why);
  }
  // The address the proxy bound, which nothing here needs.
  size_t rest = 0;
  if (reply[3] == 1) rest = 4 + 2;
  else if (reply[3] == 4) rest = 16 + 2;
  else if (reply[3] == 3) {
    unsigned char len;
    if (auto r = transfer(false, &len, 1); !r) return r;
    rest = len + 2u;
  } else {
    return fail("unknown address type in the answer");
  }
  std::string ignored(rest, '\0');
  return transfer(false, ignored.data(), rest);
}

// Opens a connection to the target, through the proxy when there is one, ready for the request: TLS set up
// for https targets, a tunnel through an HTTP proxy for them, nothing more for plain HTTP through an HTTP
// proxy (the request then names the whole URL).
base::Result<> dial(Call& call, Conn& c, const Target& t, const std::optional<URL>& proxy, ssl::context* tls) {
  // TLS to the origin straight over the socket: a direct connection, a SOCKS tunnel or an HTTP proxy's.
  auto originTls = [&]() -> base::Result<> {
    if (!t.https) return {};
    c.tls = std::make_unique<Tls>(c.sock, *tls);
    return handshake(call, c, *c.tls, t.url.Host);
  };
  if (!proxy) {
    if (auto r = resolveAndConnect(call, c, t.url.Host, t.port); !r) return r;
    return originTls();
  }
  const URL& p = *proxy;
  auto viaProxy = [&](base::Error e) { return base::Fail("proxy " + p.Redacted(), std::move(e)); };
  if (auto r = resolveAndConnect(call, c, p.Host, p.EffectivePort()); !r) return viaProxy(r.error());
  if (p.Scheme == "socks5" || p.Scheme == "socks5h") {
    if (auto r = socksConnect(call, c, p, t.url.Host, t.port); !r) return r;
    return originTls();
  }
  if (p.Scheme == "https") {
    c.tls = std::make_unique<Tls>(c.sock, *tls);
    if (auto r = handshake(call, c, *c.tls, p.Host); !r) return viaProxy(r.error());
  }
  if (!t.https) return {};
  const std::string tunnelTo = hostPort(t.url.Host, t.port);
  if (c.tls) {
    if (auto r = connectTunnel(call, c, *c.tls, tunnelTo, p); !r) return r;
    c.inner = std::make_unique<TlsInTls>(*c.tls, *tls);
    return handshake(call, c, *c.inner, t.url.Host);
  }
  if (auto r = connectTunnel(call, c, c.sock, tunnelTo, p); !r) return r;
  return originTls();
}

}  // namespace

base::Result<> InitHttp() {
  // No configuration file: OpenSSL's would name the machine's own modules and engines to load, and the
  // programs load no library at run time. The trusted roots are found by FindTrustedRoots instead.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    return base::Fail(base::Error("failed to initialise OpenSSL"));
  return InitResolver();
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

struct HttpClient::Handle : Conn {};

namespace {

// One TLS configuration per set of trust settings, shared by the clients that use the same settings and
// released with the last of them: the trusted roots are loaded once, not per client.
std::shared_ptr<ssl::context> tlsContextFor(const std::string& caFile, const std::string& caDir, base::Error* err) {
  static std::mutex mu;  // guards cache
  static std::map<std::string, std::weak_ptr<ssl::context>> cache;
  std::string key = caFile + '\n' + caDir;
  std::lock_guard lock(mu);
  if (auto ctx = cache[key].lock()) return ctx;
  std::erase_if(cache, [](const auto& kv) { return kv.second.expired(); });
  auto roots = FindTrustedRoots(caFile, caDir);
  if (!roots) {
    *err = roots.error();
    return nullptr;
  }
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* h = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) throw std::runtime_error("cannot require TLS 1.2");
    // Idle connections keep no read and write buffers.
    SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
    ctx->set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_load_verify_locations(h, roots->File.empty() ? nullptr : roots->File.c_str(),
                                      roots->Dir.empty() ? nullptr : roots->Dir.c_str()) != 1)
      throw std::runtime_error("cannot load the trusted CA certificates from " +
                               (roots->File.empty() ? roots->Dir : roots->File));
    cache[key] = ctx;
    return ctx;
  } catch (const std::exception& e) {
    *err = base::Error(std::string("failed to set up TLS: ") + e.what());
    return nullptr;
  }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : mode_(options.ProxyMode),
      rule_(options.ProxySettings ? *options.ProxySettings : ProxyEnv::FromEnvironment()) {
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr) caFile_ = ca;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) caDir_ = dir;
}

HttpClient::~HttpClient() = default;

base::Result<std::optional<URL>> HttpClient::ProxyFor(std::string_view url) const {
  if (mode_ == HttpClientOptions::Proxy::kDirect) return std::optional<URL>();
  return rule_.ProxyFor(url);
}

std::unique_ptr<HttpClient::Handle> HttpClient::acquire(const std::string& key) {
  std::vector<std::unique_ptr<Handle>> expired;  // closed after the lock is released
  std::unique_ptr<Handle> found;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > kMaxIdleTime) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // The most recently used first: it is the least likely to have been closed by the server.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found && found->stale()) found.reset();
  return found;
}

void HttpClient::release(std::unique_ptr<Handle> h) {
  std::unique_ptr<Handle> dropped;
  std::lock_guard lock(mu_);
  h->idleSince = Clock::now();
  size_t same = static_cast<size_t>(std::count_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->key == h->key; }));
  if (same >= kMaxIdlePerKey) {
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->key == h->key; });
    dropped = std::move(*it);
    idle_.erase(it);
  } else if (idle_.size() >= kMaxIdle) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(h));
}

base::Result<std::shared_ptr<void>> HttpClient::tlsContext() {
  {
    std::lock_guard lock(mu_);
    if (tls_) return tls_;
  }
  // Loading the trusted roots reads files: not under mu_.
  base::Error err("");
  auto ctx = tlsContextFor(caFile_, caDir_, &err);
  if (!ctx) return base::Fail(err);
  std::lock_guard lock(mu_);
  if (!tls_) tls_ = ctx;
  return tls_;
}

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& req) {
  // Errors reach log lines and error reports: a password in the URL is hidden there.
  const std::string label = methodLabel(req.Method) + " \"" + RedactPassword(req.URL) + "\"";
  auto fail = [&](base::Error cause) { return base::Fail(label, std::move(cause)); };
  if (auto err = ctx.Err()) return fail(*err);

  if (req.Method.empty() || hasLineBreak(req.Method) || req.Method.find(' ') != std::string::npos)
    return fail(base::Error("invalid method \"" + req.Method + "\"", base::Code::kInvalid));
  for (const auto& [name, value] : req.Headers) {
    // A line break would let a value add headers or a body of its own.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos ||
        name.find(' ') != std::string::npos)
      return fail(base::Error("invalid header \"" + name + "\"", base::Code::kInvalid));
  }
  auto target = parseTarget(req.URL);
  if (!target) return fail(target.error());

  std::optional<URL> proxy;
  if (mode_ == HttpClientOptions::Proxy::kEnvironment) {
    auto p = rule_.ProxyFor(req.URL);
    if (!p) return fail(p.error());
    proxy = *p;
  }

  const auto now = Clock::now();
  std::optional<Clock::time_point> limitAt;
  bool limitIsContext = false;
  if (req.Timeout.count() > 0) limitAt = now + req.Timeout;
  if (auto d = ctx.Deadline(); d && (!limitAt || *d < *limitAt)) {
    limitAt = *d;
    limitIsContext = true;
  }
  auto limitError = [limitIsContext, timeout = req.Timeout]() {
    if (limitIsContext) return base::DeadlineExceededError();
    return base::Error("request time limit of " + limitText(timeout) + " exceeded", base::Code::kTimeout);
  };
  if (limitAt && *limitAt <= now) return fail(limitError());

  std::shared_ptr<ssl::context> tls;
  if (target->https || (proxy && proxy->Scheme == "https")) {
    auto t = tlsContext();
    if (!t) return fail(t.error());
    tls = std::static_pointer_cast<ssl::context>(*t);
  }

  // The request as it goes on the wire. Through an HTTP proxy, a plain-HTTP request names the whole URL
  // and carries the proxy's credentials; everything else goes to the origin (directly or in a tunnel).
  const bool httpProxy = proxy && (proxy->Scheme == "http" || proxy->Scheme == "https");
  const bool absoluteForm = httpProxy && !target->https;
  const std::string_view body = req.BodyRef ? *req.BodyRef : std::string_view(req.Body);
  const std::string& m = req.Method;
  const bool sendLength = !body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  std::string head = m + " ";
  head += absoluteForm ? "http://" + target->hostHeader + target->path : target->path;
  head += " HTTP/1.1\r\n";
  if (!hasHeader(req.Headers, "Host")) head += "Host: " + target->hostHeader + "\r\n";
  for (const auto& [name, value] : req.Headers) {
    if (sendLength && base::EqualFold(name, "Content-Length")) continue;
    head += name + ": " + value + "\r\n";
  }
  if (absoluteForm && (!proxy->User.empty() || proxy->HasPassword) && !hasHeader(req.Headers, "Proxy-Authorization"))
    head += "Proxy-Authorization: Basic " + base64(percentDecode(proxy->User) + ":" + percentDecode(proxy->Password)) +
            "\r\n";
  if (sendLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  std::vector<asio::const_buffer> wire{asio::buffer(head)};
  if (!body.empty()) wire.push_back(asio::buffer(body.data(), body.size()));

  Call call(ctx, limitAt, limitError);
  const std::string key = target->url.Scheme + "://" + hostPort(target->url.Host, target->port) + " " +
                          (proxy ? proxy->String() : std::string());

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Handle> conn = attempt == 0 ? acquire(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Handle>();
      conn->key = key;
      if (auto c = dial(call, *conn, *target, proxy, tls.get()); !c) return fail(c.error());
    }

    // Reading and writing. A reused connection that the server closed before answering anything fails
    // in the write or before the first byte of the answer; the request is then sent once more on a new
    // connection, since the server did not process it.
    bool writeFailed = false;
    auto sent = conn->with([&](auto& s) { return writeAll(call, *conn, s, wire, &writeFailed); });
    if (!sent) {
      if (reused && writeFailed) continue;
      return fail(sent.error());
    }

    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    OpResult r;
    bool interim = false;  // a 1xx answer came first: the server has the request
    for (;;) {
      parser.emplace();
      parser->header_limit(kMaxHeaderBytes);
      parser->body_limit(req.MaxBodyBytes != 0 ? boost::optional<uint64_t>(req.MaxBodyBytes) : boost::none);
      if (m == "HEAD") parser->skip(true);
      r = conn->with([&](auto& s) {
        return call.run(*conn, [&](auto h) { bhttp::async_read(s, conn->buf, *parser, std::move(h)); });
      });
      // An answer read to the end of the connection may end without TLS's closing message.
      if (r.ec == ssl::error::stream_truncated && parser->is_header_done() && parser->need_eof()) {
        ErrorCode eofEc;
        parser->put_eof(eofEc);
        r.ec = eofEc;
      }
      if (r.stopped || r.ec) break;
      int status = parser->get().result_int();
      if (status / 100 != 1 || status == 101) break;  // 100 Continue and the like come before the answer
      interim = true;
    }
    if (r.stopped) return fail(*r.stopped);
    if (r.ec) {
      if (reused && !interim && !parser->got_some()) continue;
      if (r.ec == bhttp::error::body_limit)
        return fail(base::Error("response body larger than " + std::to_string(req.MaxBodyBytes) + " bytes"));
      if (!parser->got_some()) return fail(base::Error("empty reply from server (" + describe(r.ec) + ")"));
      return fail(base::Error("failed to read the response: " + describe(r.ec)));
    }

    auto msg = parser->release();
    HttpResponse resp;
    resp.Status = msg.result_int();
    for (const auto& field : msg) resp.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    resp.Body = std::move(msg.body());
    if (msg.keep_alive() && !msg.need_eof() && conn->buf.size() == 0) release(std::move(conn));
    return resp;
  }
}

}  // namespace orv::net
