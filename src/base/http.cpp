/*
 * Sends one blocking HTTP request per call through libcurl and returns the last response's status,
 * headers and body. Do checks the request, picks the proxy and time limit, borrows a handle from
 * the idle list and drives the transfer with the multi interface, so that it can look at the
 * context between steps. The callbacks write into a Transfer on Do's stack, which Do reads
 * afterwards to tell an oversized body from other failures. The lock guards the idle list; a
 * handle belongs to one request while it is out. InitHttp should run before the first request.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/duration.h"

namespace orv::base {
namespace {

// libcurl cannot be woken by a context, so a transfer that waits on its sockets looks at the context at
// least this often. Deadlines need no polling: they become libcurl's own time limit.
constexpr int kCancelPollMs = 50;
// Bounds connecting even when timeoutMs is 0, which puts no limit on the whole transfer.
constexpr long kConnectTimeoutMs = 30'000;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "POST" -> "Post", so errors read `Post "https://host/path": cause`.
std::string methodLabel(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Fits libcurl's messages to the lower-case error style: "Couldn't connect" becomes "couldn't
// connect", while "SSL connect error" keeps its capitals because the second letter is upper-case
// too.
std::string lowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return FormatDuration(d);
  return std::to_string(d.count()) + "ms";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks share with Do. It lives on Do's stack and is valid for one transfer.
struct Transfer {
  const Context* ctx;
  HttpResponse* resp;
  size_t cap;
  bool overCap = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A cap of 0 means no limit. The check comes before the append, so Body never passes the cap:
  // with cap 10 and 8 bytes held, a chunk of 3 is refused whole.
  if (t->cap != 0 && t->resp->Body.size() + len > t->cap) {
    t->overCap = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->resp->Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new response (after 100 Continue, for instance); keep the last one's.
    t->resp->Headers.clear();
    return len;
  }
  if (line.empty()) return len;
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp->Headers.empty()) {
    t->resp->Headers.back().second += " ";
    t->resp->Headers.back().second += std::string(line.substr(line.find_first_not_of(" \t")));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp->Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which Do turns into the
  // context's error.
  return t->ctx->Done() ? 1 : 0;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Result<> InitHttp() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Fail(Error(std::string("failed to initialise libcurl: ") + curl_easy_strerror(rc)));
  return {};
}

// The first match wins, ignoring case; a missing header and an empty one both give "".
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return v;
  return "";
}

struct HttpClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // holds the connection cache that requests on this handle share
  // Do detaches the easy handle before giving the pair back, so multi holds no transfer here.
  // Either pointer may be null if acquire could create just one.
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : mode_(options.ProxyMode),
      rule_(options.ProxySettings ? *options.ProxySettings : ProxyEnv::FromEnvironment()) {
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr) caFile_ = ca;
}

HttpClient::~HttpClient() = default;

Result<std::optional<URL>> HttpClient::ProxyFor(std::string_view url) const {
  if (mode_ == HttpClientOptions::Proxy::kDirect) return std::optional<URL>();
  return rule_.ProxyFor(url);
}

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connections are the likeliest to be still
      // open.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  return h;
}

void HttpClient::release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

// Blocks until the response is complete, the transfer fails or ctx is done. An HTTP status such as
// 404 is a successful result, and redirects are not followed, so a 301 reaches the caller.
// Failures carry the method and URL in front.
Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  const std::string label = methodLabel(req.Method) + " \"" + req.URL + "\"";
  auto fail = [&](Error cause) { return Fail(label, std::move(cause)); };
  if (auto err = ctx.Err()) return fail(*err);

  if (req.Method.empty() || hasLineBreak(req.Method) || req.Method.find(' ') != std::string::npos)
    return fail(Error("invalid method \"" + req.Method + "\"", Code::kInvalid));
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure the old list is untouched and still owned. On success next is the head of the
    // list, often the same node, so ownership is dropped before reset, which would otherwise free
    // the list just extended.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.Headers) {
    // A line break would let a value add headers or a body of its own.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
      return fail(Error("invalid header \"" + name + "\"", Code::kInvalid));
    // libcurl reads "Name;" as a header with an empty value, whereas "Name:" would remove it.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return fail(Error("out of memory"));
  }
  // libcurl would add these on its own; an empty value removes them.
  std::string_view body = req.BodyRef ? *req.BodyRef : std::string_view(req.Body);
  for (const char* name : {"Expect", "Accept", "Content-Type"})
    if (!hasHeader(req.Headers, name) && !addHeader(std::string(name) + ":")) return fail(Error("out of memory"));

  std::string proxy;
  if (mode_ == HttpClientOptions::Proxy::kEnvironment) {
    auto p = rule_.ProxyFor(req.URL);
    if (!p) return fail(p.error());
    if (*p) {
      URL u = **p;
      // Host names go to a SOCKS proxy unresolved, as they do to an HTTP proxy.
      if (u.Scheme == "socks5") u.Scheme = "socks5h";
      proxy = u.String();
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  std::optional<Clock::time_point> limitAt;
  bool limitIsContext = false;
  if (req.Timeout.count() > 0) limitAt = now + req.Timeout;
  // The earlier limit applies: with a Timeout of 10s and a context deadline 4s away, timeoutMs
  // becomes about 4000 and the error is the context's.
  if (auto d = ctx.Deadline(); d && (!limitAt || *d < *limitAt)) {
    limitAt = *d;
    limitIsContext = true;
  }
  auto limitError = [&]() {
    if (limitIsContext) return DeadlineExceededError();
    return Error("request time limit of " + limitText(req.Timeout) + " exceeded", Code::kTimeout);
  };
  long timeoutMs = 0;
  if (limitAt) {
    // Rounded up, since 0.3ms cut to 0 would mean no limit to libcurl.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*limitAt - now).count();
    if (left <= 0) return fail(limitError());
    timeoutMs = static_cast<long>(left);
  }

  std::unique_ptr<Handle> h = acquire();
  if (!h) return fail(Error("failed to create an HTTP handle"));
  CURL* e = h->easy;
  curl_easy_reset(e);  // keeps the handle's connections, drops every option of the last request

  HttpResponse resp;
  Transfer t{&ctx, &resp, req.MaxBodyBytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which are process-wide and unfit for a client used by
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" turns libcurl's own proxy lookup off
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (!caFile_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl does not call onProgress.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const std::string& m = req.Method;
  if (!body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    // The size is given because a body may hold NUL bytes. libcurl does not copy the data, so the
    // request's body has to stay in place until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A null pointer here would make libcurl ask a read callback for the body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // POSTFIELDS makes the request a POST; another method keeps the body and just replaces the
    // name.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  if (CURLMcode mc = curl_multi_add_handle(h->multi, e); mc != CURLM_OK) {
    release(std::move(h));
    return fail(Error(std::string("failed to start the transfer: ") + curl_multi_strerror(mc)));
  }
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h->multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // The transfer's outcome comes as a message, not from curl_multi_perform, whose code covers
      // the multi handle alone.
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
      break;
    }
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    // Sleeps until a socket is ready or 50ms pass, then the loop looks at the context again.
    if (curl_multi_poll(h->multi, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(h->multi, e);
  // Read before release, after which another request may reset the handle.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Options pointing into this frame must not outlive it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  release(std::move(h));

  if (canceled || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    auto err = ctx.Err();
    return fail(err ? *err : CanceledError());
  }
  // Tested before rc, which shows this case just as a write error.
  if (t.overCap) return fail(Error("response body larger than " + std::to_string(req.MaxBodyBytes) + " bytes"));
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(limitError());
  // errbuf has more detail than the generic text but stays empty if libcurl wrote nothing.
  if (rc != CURLE_OK) return fail(Error(lowerFirst(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc))));
  resp.Status = static_cast<int>(status);
  return resp;
}

}  // namespace orv::base
