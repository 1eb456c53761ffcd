#include "net/proxy_rule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/url/parse.hpp>
// Boost.URL is compiled here, once for the whole program.
#include <boost/url/src.hpp>

namespace orv::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// "host:port" or "[v6]:port"; false when there is no port part to split off.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(s.substr(1, close - 1));
    std::string_view after = s.substr(close + 1);
    if (after.empty()) {
      port.clear();
      return true;
    }
    if (after.front() != ':') return false;
    port = std::string(after.substr(1));
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

}  // namespace

std::string URL::EffectivePort() const {
  if (!Port.empty()) return Port;
  if (Scheme == "http") return "80";
  if (Scheme == "https") return "443";
  if (Scheme == "socks5" || Scheme == "socks5h") return "1080";
  return "";
}

namespace {
std::string assemble(const URL& u, bool redact) {
  std::string out = u.Scheme + "://";
  if (!u.User.empty() || u.HasPassword) {
    out += u.User;
    if (u.HasPassword) out += ":" + (redact ? std::string("xxxxx") : u.Password);
    out += "@";
  }
  out += u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (!u.Port.empty()) out += ":" + u.Port;
  return out + u.Rest;
}
}  // namespace

std::string RedactPassword(std::string_view url) {
  // Only the authority can hold user info: it ends at the first "/", "?" or "#" after the scheme's "//"
  // (or from the start, for a proxy value written without a scheme), and the user info ends at its last "@".
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

std::string URL::String() const { return assemble(*this, false); }
std::string URL::Redacted() const { return assemble(*this, true); }

base::Result<URL> ParseURL(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Fail(base::Error("invalid URL: NUL byte", base::Code::kInvalid));
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return base::Fail(base::Error("invalid URL: " + lower(parsed.error().message()), base::Code::kInvalid));
  const boost::urls::url_view& u = *parsed;
  URL out;
  out.Scheme = lower(std::string_view(u.scheme()));
  if (u.has_userinfo()) {
    out.User = std::string(std::string_view(u.encoded_user()));
    out.HasPassword = u.has_password();
    out.Password = std::string(std::string_view(u.encoded_password()));
  }
  out.Host = lower(std::string_view(u.encoded_host_address()));
  if (!u.has_authority() || out.Host.empty()) return base::Fail(base::Error("invalid URL: no host", base::Code::kInvalid));
  if (u.has_port()) {
    std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!port.empty() && (ec != std::errc() || end != port.data() + port.size() || value > 65535))
      return base::Fail(base::Error("invalid URL: port number out of range", base::Code::kInvalid));
    out.Port = std::string(port);
  }
  // Path, query and fragment as written, so that a URL prints back the way it was given.
  out.Rest = std::string(std::string_view(u.encoded_resource()));
  return out;
}

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

std::optional<ProxyRule::IP> ProxyRule::parseIP(std::string_view s) {
  std::string str(s);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, str.c_str(), &v4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, str.c_str(), ip.bytes) == 1) return ip;
  return std::nullopt;
}

ProxyRule::ProxyRule(ProxyEnv env) : env_(std::move(env)) {
  std::string_view list = env_.NoProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = lower(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      matchAll_ = true;
      continue;
    }
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto ip = parseIP(std::string_view(p).substr(0, slash));
      int bits = -1;
      std::string_view b = std::string_view(p).substr(slash + 1);
      auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (ip && ec == std::errc() && ptr == b.data() + b.size()) {
        bool v4 = p.find(':') == std::string::npos;
        int maxBits = v4 ? 32 : 128;
        if (bits >= 0 && bits <= maxBits) {
          ipMatches_.push_back({*ip, v4 ? bits + 96 : bits, ""});
          continue;
        }
      }
    }
    std::string host = p, port;
    if (!splitHostPort(p, host, port)) {
      host = p;
      port.clear();
    }
    if (host.empty()) continue;  // ":8080" names no host; ignore it
    if (auto ip = parseIP(host)) {
      ipMatches_.push_back({*ip, 128, port});
      continue;
    }
    bool matchHost = false;
    if (host.starts_with("*.")) host = host.substr(1);
    if (!host.starts_with('.')) {
      matchHost = true;
      host = "." + host;
    }
    domainMatches_.push_back({host, port, matchHost});
  }
}

bool ProxyRule::useProxy(const URL& target) const {
  const std::string& host = target.Host;
  std::string port = target.EffectivePort();
  if (host == "localhost") return false;
  auto ip = parseIP(host);
  if (ip) {
    static const unsigned char kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip->bytes, kV4Prefix, 12) == 0 && ip->bytes[12] == 127) return false;
    if (std::memcmp(ip->bytes, kV6Loopback, 16) == 0) return false;
  }
  if (matchAll_) return false;
  if (ip) {
    for (const IPMatch& m : ipMatches_) {
      int full = m.prefixBits / 8, rest = m.prefixBits % 8;
      bool inside = std::memcmp(ip->bytes, m.ip.bytes, full) == 0;
      if (inside && rest != 0) {
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        inside = (ip->bytes[full] & mask) == (m.ip.bytes[full] & mask);
      }
      if (inside && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const DomainMatch& m : domainMatches_) {
    bool hit = host.ends_with(m.suffix) || (m.matchHost && host == std::string_view(m.suffix).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

base::Result<std::optional<URL>> ProxyRule::ProxyFor(std::string_view url) const {
  auto target = ParseURL(url);
  if (!target) return base::Fail(target.error());
  const std::string* raw = nullptr;
  if (target->Scheme == "https") raw = &env_.HTTPSProxy;
  if (target->Scheme == "http") raw = &env_.HTTPProxy;
  if (raw == nullptr || raw->empty() || !useProxy(*target)) return std::optional<URL>();

  auto isProxyScheme = [](const std::string& s) {
    return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
  };
  // A value without a scheme ("proxy.corp:3128") is read as an http proxy.
  auto proxy = raw->find("://") == std::string::npos ? ParseURL("http://" + *raw) : ParseURL(*raw);
  if (!proxy)
    return base::Fail(base::Error("invalid proxy address \"" + RedactPassword(*raw) + "\": " + proxy.error().Text(), base::Code::kInvalid));
  if (!isProxyScheme(proxy->Scheme))
    return base::Fail(base::Error("invalid proxy address \"" + proxy->Redacted() + "\": unsupported proxy scheme \"" +
                          proxy->Scheme + "\"",
                      base::Code::kInvalid));
  return std::optional<URL>(*proxy);
}

base::Result<std::optional<URL>> ProxyFor(std::string_view url) {
  return ProxyRule(ProxyEnv::FromEnvironment()).ProxyFor(url);
}

}  // namespace orv::net
