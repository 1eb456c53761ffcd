#include "scanner/sentry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>

#include <boost/json.hpp>

#include "base/context.h"
#include "install/install.h"

namespace orv::scanner {
namespace {

// Chains are short in practice; these keep a pathological one from making a huge event.
constexpr size_t kMaxChainLinks = 16;
constexpr size_t kMaxValueBytes = 8192;

std::string codeName(base::Code code) {
  switch (code) {
    case base::Code::kCanceled: return "Canceled";
    case base::Code::kDeadlineExceeded: return "DeadlineExceeded";
    case base::Code::kClosed: return "Closed";
    case base::Code::kNotFound: return "NotFound";
    case base::Code::kInvalid: return "Invalid";
    case base::Code::kTimeout: return "Timeout";
    case base::Code::kUnset: return "Unset";
    case base::Code::kOther: break;
  }
  return "Error";
}

std::string newEventID() {
  std::random_device rd;
  std::string id;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) id += kHex[v & 0xf];
  }
  return id;
}

std::string rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string SentryDSN::EnvelopeURL() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Scheme + "://" + host + (Port.empty() ? "" : ":" + Port) + Path + "/api/" + ProjectID + "/envelope/";
}

base::Result<SentryDSN> ParseSentryDSN(std::string_view dsn) {
  auto invalid = [](std::string why) { return base::Fail(base::Error("invalid DSN: " + why, base::Code::kInvalid)); };
  auto u = net::ParseURL(dsn);
  if (!u) return invalid(u.error().Text());
  if (u->Scheme != "http" && u->Scheme != "https") return invalid("unsupported scheme \"" + u->Scheme + "\"");
  if (u->User.empty()) return invalid("no public key");
  std::string path = u->Rest.substr(0, u->Rest.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return invalid("no project id");
  std::string project = path.substr(slash + 1);
  if (!allDigits(project)) return invalid("project id \"" + project + "\" is not a number");
  return SentryDSN{u->Scheme, u->User, u->Host, u->Port, path.substr(0, slash), project};
}

SentryClient::SentryClient() = default;
SentryClient::~SentryClient() = default;

base::Result<> SentryClient::Init(std::string_view dsn, net::HttpClientOptions http) {
  if (dsn.empty()) return {};
  auto parsed = ParseSentryDSN(dsn);
  if (!parsed) return base::Fail(parsed.error());
  dsn_ = *parsed;
  http_ = std::make_unique<net::HttpClient>(std::move(http));
  enabled_ = true;
  return {};
}

bool SentryClient::Enabled() const { return enabled_; }

void SentryClient::AddSecret(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mu_);
  secrets_.push_back(std::move(secret));
}

std::string SentryClient::redact(std::string text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  static constexpr std::string_view kMark = "[redacted]";
  for (const std::string& s : secrets)
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kMark.size()))
      text.replace(at, s.size(), kMark);
  return text;
}

std::string SentryClient::EnvelopeFor(const base::Error& err, std::string_view typeName) const {
  boost::json::array values;
  size_t links = 0;
  for (const base::Error* e = &err; e != nullptr && links < kMaxChainLinks; e = e->Cause(), ++links) {
    std::string value = redact(e->Text());
    if (value.size() > kMaxValueBytes) value.resize(kMaxValueBytes);
    std::string type = e == &err && !typeName.empty() ? std::string(typeName) : codeName(e->GetCode());
    values.push_back(boost::json::object{{"type", type}, {"value", value}});
  }
  std::reverse(values.begin(), values.end());  // innermost cause first, as the service expects

  const std::string id = newEventID();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  boost::json::object event{
      {"event_id", id},
      {"timestamp", std::chrono::duration<double>(now).count()},
      {"platform", "native"},
      {"level", "error"},
      {"sdk", boost::json::object{{"name", "orvane.native"}, {"version", install::kVersion}}},
      {"exception", boost::json::object{{"values", std::move(values)}}},
  };
  // boost::json escapes control characters and keeps the text valid JSON.
  std::string payload = boost::json::serialize(event);
  std::string header = boost::json::serialize(boost::json::object{{"event_id", id}, {"sent_at", rfc3339Now()}});
  std::string item = boost::json::serialize(
      boost::json::object{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}});
  return header + "\n" + item + "\n" + payload + "\n";
}

void SentryClient::CaptureError(const base::Error& err, std::string_view typeName) {
  if (!enabled_) return;
  std::string envelope = EnvelopeFor(err, typeName);
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(envelope));
}

bool SentryClient::Flush(std::chrono::milliseconds limit) {
  if (!enabled_) return true;
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string auth = std::string("Sentry sentry_version=7, sentry_client=orvane.native/") +
                           std::string(install::kVersion) + ", sentry_key=" + dsn_.PublicKey;
  size_t sent = 0;
  bool allAccepted = true;
  for (; sent < batch.size(); ++sent) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    net::HttpRequest req{.Method = "POST",
                    .URL = dsn_.EnvelopeURL(),
                    .Headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}},
                    .Timeout = left};
    req.BodyRef = batch[sent];
    auto resp = http_->Do(base::Background(), req);
    if (!resp) break;  // kept for a later flush
    // An answer other than success means the service will not take this event, now or later.
    if (resp->Status < 200 || resp->Status > 299) allAccepted = false;
  }
  if (sent == batch.size()) return allAccepted;
  std::lock_guard lock(mu_);
  pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(sent)),
                  std::make_move_iterator(batch.end()));
  return false;
}

}  // namespace orv::scanner
