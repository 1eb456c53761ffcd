#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/proxy_rule.h"

namespace orv::net {

// Sets up the TLS library once per process: each program's main calls InitHttp() before it starts any
// thread, and tests call it from a global test environment. Fails if OpenSSL cannot start.
base::Result<> InitHttp();

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "GET";
  std::string URL{};
  HttpHeaders Headers{};
  std::string Body{};
  // When set, sent instead of Body without a copy; what it points to must outlive Do().
  std::optional<std::string_view> BodyRef{};
  // Limit for the whole exchange: connection, request, response and body. 0 means none. A context
  // deadline, if earlier, applies as well.
  std::chrono::milliseconds Timeout{0};
  // A response body larger than this fails the request; 0 means no cap.
  size_t MaxBodyBytes = 0;
};

struct HttpResponse {
  int Status = 0;
  HttpHeaders Headers;  // of the final response, in the order received
  std::string Body;
  // The first value of the named header, matched regardless of case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  enum class Proxy {
    kEnvironment,  // the proxy rule of the environment (ProxyEnv::FromEnvironment at construction)
    kDirect,       // never a proxy
  };
  Proxy ProxyMode = Proxy::kEnvironment;
  // Replaces the environment's proxy settings when ProxyMode is kEnvironment; for tests.
  std::optional<ProxyEnv> ProxySettings{};
};

// An HTTP/1.1 client over TLS 1.2 or later. The peer's certificate chain is verified against the
// system's trusted roots (FindTrustedRoots: SSL_CERT_FILE and SSL_CERT_DIR, when set, name others) and
// must name the host. Host names are looked up as ResolveHost does.
// Proxies: http and https (absolute-form requests, CONNECT tunnels for https targets), socks5 and
// socks5h (host names sent to the proxy), with credentials from the proxy URL. Idle connections are kept
// per destination and reused. Redirects are not followed: a 3xx answer is returned to the caller, so
// headers that carry secrets never travel to a host the caller did not name. The client sets no headers
// of its own beyond what HTTP requires (Host, Content-Length).
// Do() may be called from several threads at once; each concurrent call uses a connection of its own.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and reads the whole response. Blocks until the response is complete, the time limit
  // passes (kTimeout), ctx ends (its error: kCanceled or kDeadlineExceeded), or the transfer fails.
  // A non-2xx status is not an error. Error texts read `Post "https://host/path": cause`.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req);

  // The proxy this client would use for url; nullopt for a direct connection. See ProxyRule::ProxyFor.
  base::Result<std::optional<URL>> ProxyFor(std::string_view url) const;

 private:
  struct Handle;  // one connection
  // An idle connection for key, taken out of the pool; nullptr when there is none.
  std::unique_ptr<Handle> acquire(const std::string& key);
  void release(std::unique_ptr<Handle> h);
  // The TLS settings (an asio ssl::context), made on first use.
  base::Result<std::shared_ptr<void>> tlsContext();

  HttpClientOptions::Proxy mode_;
  ProxyRule rule_;
  std::string caFile_;
  std::string caDir_;
  std::mutex mu_;  // guards idle_ and tls_
  std::vector<std::unique_ptr<Handle>> idle_;
  std::shared_ptr<void> tls_;
};

}  // namespace orv::net
