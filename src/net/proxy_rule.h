#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::net {

// A URL split into the parts the HTTP client and the proxy rule need. Scheme and Host are lower case;
// Host carries no IPv6 brackets; Port is empty when the URL gives none.
struct URL {
  std::string Scheme;
  std::string User;
  std::string Password;
  bool HasPassword = false;
  std::string Host;
  std::string Port;
  std::string Rest;  // path, query and fragment as written, "" when absent

  // The port to connect to: Port, or the scheme's default (80, 443, 1080 for socks5).
  std::string EffectivePort() const;
  std::string String() const;    // the URL again, credentials included
  std::string Redacted() const;  // the URL with a password shown as "xxxxx"
};

// The URL text as given, with the password of its user info shown as "xxxxx", for log lines and errors.
// Works on text that does not parse as a URL too, and on a proxy value without a scheme ("u:p@host").
std::string RedactPassword(std::string_view url);

// Parses an absolute URL (RFC 3986) with a host. Fails with kInvalid otherwise, and on a port above 65535.
base::Result<URL> ParseURL(std::string_view text);

// The proxy settings of the environment: HTTPS_PROXY (else https_proxy), HTTP_PROXY (else http_proxy)
// and NO_PROXY (else no_proxy); a variable that is set but empty counts as unset.
struct ProxyEnv {
  std::string HTTPProxy{};
  std::string HTTPSProxy{};
  std::string NoProxy{};
  static ProxyEnv FromEnvironment();
};

// The proxy rule: https URLs use HTTPSProxy, http URLs HTTPProxy, other schemes none. NoProxy is a
// comma-separated list of exclusions: "*"; an IP ("10.0.0.1", "[::1]:8080") or a CIDR block
// ("10.0.0.0/8"); a domain, which matches itself and its subdomains ("example.com", ".example.com" and
// "*.example.com" with a leading dot or star matching subdomains only), each with an optional port.
// localhost and loopback addresses never go through a proxy. Immutable; any thread.
class ProxyRule {
 public:
  explicit ProxyRule(ProxyEnv env);

  // The proxy for url, or nullopt to connect directly. Fails with kInvalid when url does not parse or
  // when the proxy variable that applies cannot be read as an address (the caller then decides whether
  // to connect directly). A value without a scheme is read as "http://" + value.
  base::Result<std::optional<URL>> ProxyFor(std::string_view url) const;

  const ProxyEnv& Env() const { return env_; }

 private:
  struct IP {
    unsigned char bytes[16];  // IPv4 as IPv4-mapped IPv6
  };
  struct IPMatch {
    IP ip;
    int prefixBits;  // 128 for a single address
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // always begins with "."
    std::string port;
    bool matchHost;  // the bare name (suffix without its dot) matches too
  };

  static std::optional<IP> parseIP(std::string_view s);
  bool useProxy(const URL& target) const;

  ProxyEnv env_;
  bool matchAll_ = false;
  std::vector<IPMatch> ipMatches_;
  std::vector<DomainMatch> domainMatches_;
};

// ProxyRule(ProxyEnv::FromEnvironment()).ProxyFor(url).
base::Result<std::optional<URL>> ProxyFor(std::string_view url);

}  // namespace orv::net
