#include "intake/proxy.h"

#include <algorithm>
#include <chrono>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/chan.h"
#include "base/logger.h"
#include "base/strings.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "json/raw_json.h"
#include "net/http_server.h"
#include "net/sock_diag.h"

namespace orv::intake {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRoutingPrefix = "orvane:";
constexpr auto kReadLimit = 5s;
constexpr auto kShutdownLimit = 5s;
constexpr auto kHandlerGrace = 10s;
constexpr auto kCloseLimit = 10s;

bool isRoutingTag(std::string_view tag) { return tag.starts_with(kRoutingPrefix); }

base::Error typeError(std::string_view kind, std::string_view field, std::string_view want) {
  return base::Error(fmt::format("cannot unmarshal {} into field {} of type {}", kind, field, want),
                     base::Code::kInvalid);
}

// Decodes a raw value as a list of strings: null gives an empty list, a null element an empty string.
base::Result<std::vector<std::string>> decodeTags(std::string_view raw, std::string_view field) {
  std::vector<std::string> tags;
  if (json::RawJsonKind(raw) == "null") return tags;
  if (json::RawJsonKind(raw) != "array") return base::Fail(typeError(json::RawJsonKind(raw), field, "list of strings"));
  auto elements = json::SplitJsonArray(raw);
  if (!elements) return std::unexpected(elements.error());
  tags.reserve(elements->size());
  for (std::string_view e : *elements) {
    std::string_view kind = json::RawJsonKind(e);
    if (kind == "string") tags.push_back(json::DecodeJsonString(e));
    else if (kind == "null") tags.emplace_back();
    else return base::Fail(typeError(kind, field, "string"));
  }
  return tags;
}

// Decodes one "output_fields" object into the payload's tree. Its members merge into what an earlier
// "output_fields" left, as when decoding into a map.
std::optional<base::Error> mergeOutputFields(std::string_view object, FalcoPayload& p) {
  boost::json::parse_options opts;
  opts.max_depth = json::kJsonMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(object, ec, {}, opts);
  if (ec) return base::Error("output_fields: " + ec.message(), base::Code::kInvalid);
  for (auto& [k, val] : v.as_object()) p.OutputFields[k] = std::move(val);
  return std::nullopt;
}

// Fills the payload from an alert's members in received order, like a decoder that fills what it can:
// every member is decoded in turn, a later one overwriting an earlier, and any member of the wrong type
// fails the whole alert. output_fields is built into a tree only with buildTree set; otherwise only its
// type is checked, and the raw objects to merge are left in outputFields (what a tree would be built from).
std::optional<base::Error> fillPayload(const std::vector<json::RawMember>& members, bool buildTree, FalcoPayload& p,
                                       std::vector<std::string_view>* outputFields = nullptr,
                                       size_t* tagsMembers = nullptr) {
  std::optional<base::Error> typeErr;
  if (tagsMembers) *tagsMembers = 0;
  for (const json::RawMember& m : members) {
    std::string_view kind = json::RawJsonKind(m.Value);
    if (json::NameEqualFold(m.Name, "rule")) {
      if (kind == "string") p.Rule = json::DecodeJsonString(m.Value);
      else if (kind != "null" && !typeErr) typeErr = typeError(kind, "rule", "string");
    } else if (json::NameEqualFold(m.Name, "tags")) {
      if (tagsMembers) ++*tagsMembers;
      auto tags = decodeTags(m.Value, "tags");
      if (tags) p.Tags = std::move(*tags);
      else if (!typeErr) typeErr = tags.error();
    } else if (json::NameEqualFold(m.Name, "output_fields")) {
      if (kind == "null") {
        p.OutputFields.clear();
        if (outputFields) outputFields->clear();
      } else if (kind != "object") {
        if (!typeErr) typeErr = typeError(kind, "output_fields", "object");
      } else if (!buildTree) {
        if (outputFields) outputFields->push_back(m.Value);
      } else if (auto err = mergeOutputFields(m.Value, p); err && !typeErr) {
        typeErr = std::move(err);
      }
    }
  }
  return typeErr;
}

// The forwarded form from the members of the body, whose values are already compact. Reorders members.
// decodedTags, when given, is the decoded value of the body's only tags member.
base::Result<std::string> forwardedForm(std::string_view body, std::vector<json::RawMember>& members,
                                        const std::vector<std::string>* decodedTags = nullptr) {
  // One member per name, the last occurrence winning, in byte order of the names.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::RawMember& a, const json::RawMember& b) { return a.Name < b.Name; });
  std::vector<json::RawMember*> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i)
    if (i + 1 == members.size() || members[i + 1].Name != members[i].Name) unique.push_back(&members[i]);

  auto tagsIt = std::find_if(unique.begin(), unique.end(),
                             [](const json::RawMember* m) { return json::NameEqualFold(m->Name, "tags"); });
  if (tagsIt == unique.end()) return std::string(body);

  base::Result<std::vector<std::string>> tags;
  if (!decodedTags) tags = decodeTags((*tagsIt)->Value, "tags");
  if (!tags) return base::Fail("failed to unmarshal tags", tags.error());
  const std::vector<std::string>& kept = decodedTags ? *decodedTags : *tags;

  std::string out;
  out.reserve(body.size());
  out.push_back('{');
  for (const json::RawMember* m : unique) {
    if (out.size() > 1) out.push_back(',');
    json::AppendJsonString(out, m->Name);
    out.push_back(':');
    if (m == *tagsIt) {
      out.push_back('[');
      bool firstTag = true;
      for (const std::string& t : kept) {
        if (isRoutingTag(t)) continue;
        if (!firstTag) out.push_back(',');
        firstTag = false;
        json::AppendJsonString(out, t);
      }
      out.push_back(']');
      continue;
    }
    out.append(m->Value);
  }
  out.push_back('}');
  return out;
}

// Builds the payload's output_fields from the raw objects fillPayload left, which it has checked.
void buildOutputFields(const std::vector<std::string_view>& raw, FalcoPayload& p) {
  // No error is possible here: the forms the tree refuses were checked at decoding.
  for (std::string_view object : raw) (void)mergeOutputFields(object, p);
}

// The per-thread scratch space of one alert's decoding, kept between requests so a steady stream of
// alerts allocates little; a buffer grown by an unusually large alert is given back.
struct Scratch {
  std::string compact;
  std::vector<std::string_view> outputFields;

  void release() {
    if (compact.capacity() > 64 * 1024) std::string().swap(compact);
    if (outputFields.capacity() > 64) std::vector<std::string_view>().swap(outputFields);
    outputFields.clear();
  }
};

}  // namespace

bool hasOrvaneTag(const std::vector<std::string>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return isRoutingTag(t); });
}

FalcoPayload parseEvent(std::string_view body, bool& failed) {
  FalcoPayload p;
  failed = false;
  auto fail = [&](const base::Error& e) {
    base::Logf("proxy: failed to unmarshal Falco event: {}", e.Text());
    failed = true;
    return FalcoPayload{};
  };
  auto members = json::SplitJsonObject(body);
  if (!members) return fail(members.error());
  if (auto typeErr = fillPayload(*members, true, p)) return fail(*typeErr);
  return p;
}

base::Result<std::string> stripOrvaneTags(std::string_view body) {
  std::string compact;
  auto parsed = json::SplitJsonObject(body, &compact);
  if (!parsed) return base::Fail("failed to unmarshal event", parsed.error());
  return forwardedForm(body, *parsed);
}

Proxy::Proxy(std::int64_t listenPort, std::vector<Route> routes)
    : listenPort_(listenPort), routes_(std::move(routes)) {}

Proxy::~Proxy() = default;

std::unique_ptr<Proxy> NewProxy(std::int64_t listenPort, std::vector<Route> routes) {
  return std::unique_ptr<Proxy>(new Proxy(listenPort, std::move(routes)));
}

void Proxy::handleRequest(net::ServerResponse& w, net::ServerRequest& r) {
  inFlight_.Add();
  bool parked = false;  // then the waiting room ends this call's count
  base::Defer done{[&] {
    if (!parked) inFlight_.Done();
  }};

  if (r.Method != "POST") {
    w.Error(405, "only POST is supported");
    return;
  }
  // The connection owns the body; nothing is left open on any way out of here.
  auto body = r.Body->ReadAll(kMaxEventBody);
  if (!body) {
    w.Error(400, "failed to read body");
    return;
  }

  // parseEvent and stripOrvaneTags in one pass over the body: the alert is scanned and compacted once,
  // and output_fields becomes a tree only when a route filter may look at it.
  thread_local Scratch scratch;
  base::Defer releaseScratch{[&] { scratch.release(); }};
  FalcoPayload payload;
  bool rareForms = false;
  auto members = json::SplitJsonObject(*body, &scratch.compact, &rareForms);
  std::optional<base::Error> decodeErr;
  size_t tagsMembers = 0;
  if (!members) decodeErr = members.error();
  // The tree refuses a few valid forms (a huge exponent, a lone surrogate escape) and the alert is then
  // not decodable; an alert holding such forms is checked by building the tree at once.
  else decodeErr = fillPayload(*members, rareForms, payload, &scratch.outputFields, &tagsMembers);
  bool treeBuilt = rareForms;
  if (decodeErr) {
    base::Logf("proxy: failed to unmarshal Falco event: {}", decodeErr->Text());
    w.Status = 202;  // acknowledged and dropped: Falco would only send it again
    return;
  }
  auto event = forwardedForm(*body, *members, tagsMembers == 1 ? &payload.Tags : nullptr);
  if (!event) {
    base::Logf("proxy: failed to sanitize event tags: {}", event.error().Text());
    w.Error(500, "failed to process event");
    return;
  }

  {
    std::string line = "proxy: event received for rule ";
    line.reserve(line.size() + payload.Rule.size() + 32 + 24 * payload.Tags.size());
    base::AppendQuoted(line, payload.Rule);
    line.append(" (tags: ");
    json::AppendList(line, payload.Tags);
    line.push_back(')');
    // One line per alert from every handler at once: handed to a handler that is writing rather than
    // waited for.
    base::LogLineNoWait(line);
  }
  if (!hasOrvaneTag(payload.Tags))
    base::LogLineNoWait(fmt::format(
        "proxy: rule {} fired with no orvane: routing tag — event may not match any configured route",
        base::Quote(payload.Rule)));

  std::vector<const Route*> targets;
  for (const Route& route : routes_) {
    // Routes match on the tags as received, routing tags included, byte for byte.
    if (std::find(payload.Tags.begin(), payload.Tags.end(), route.Tag) == payload.Tags.end()) continue;
    if (route.IsEnabled && !route.IsEnabled()) {
      base::Logf("proxy: event skipped: route {} not enabled", base::Quote(route.Tag));
      continue;
    }
    if (route.ShouldSkip && !treeBuilt) {
      treeBuilt = true;
      buildOutputFields(scratch.outputFields, payload);
    }
    if (route.ShouldSkip && route.ShouldSkip(payload)) {
      base::Logf("proxy: event skipped by route filter (rule {}, tag {})", base::Quote(payload.Rule),
                 base::Quote(route.Tag));
      continue;
    }
    if (!route.Client) continue;
    targets.push_back(&route);
  }
  parked = deliver(w, r, std::move(*event), std::move(targets));
}

namespace {
void logRefusal(const Route& route, const base::Error& err) {
  base::Logf("proxy: failed to enqueue event for route {}: {}", base::Quote(route.Tag), err.Text());
}
}  // namespace

bool Proxy::deliver(net::ServerResponse& w, net::ServerRequest& r, std::string event,
                    std::vector<const Route*> routes) {
  // Straight through while every sender takes the alert at once; an alert that arrives while others wait
  // joins them, first come, first served.
  size_t i = 0;
  for (; i < routes.size(); ++i) {
    {
      std::lock_guard lock(waitingMu_);
      if (auto it = waitingFor_.find(routes[i]->Client.get()); it != waitingFor_.end() && it->second > 0) break;
    }
    // The last route may take the alert itself: a sender that refuses leaves it untouched.
    std::string copy;
    std::string& offered = i + 1 == routes.size() ? event : (copy = event);
    if (!routes[i]->Client->TrySend(offered)) break;
  }
  bool refused = false;
  if (i == routes.size()) {
    w.Status = 202;
    return false;
  }
  if (!r.Defer) {
    // A request made by hand, with no connection to park: wait here.
    sendWaiting(r.Context, event, routes, i, refused);
  } else {
    std::unique_lock lock(waitingMu_);
    if (waiting_.size() >= kMaxWaitingAlerts || waitingBytes_ + event.size() > kMaxWaitingBytes || waitingStopped_) {
      lock.unlock();
      logRefusal(*routes[i], base::Error(fmt::format("{} alerts already wait for room", waiting_.size())));
      w.Error(503, "failed to enqueue event");
      w.Close = true;  // a flood's connections go, so that others can come
      return false;
    }
    std::uint64_t id = ++nextWaiting_;
    auto responder = r.Defer([this, id] { leftWaiting(id); });
    if (!responder) {
      lock.unlock();
      logRefusal(*routes[i], base::CanceledError());
      w.Error(503, "failed to enqueue event");
      return false;
    }
    waitingBytes_ += event.size();
    routes.erase(routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(i));
    for (const Route* route : routes) ++waitingFor_[route->Client.get()];
    waiting_.push_back(Waiting{id, r.Context, std::move(event), std::move(routes), std::move(*responder)});
    lock.unlock();
    (void)waitingWake_.TrySend(1);
    return true;
  }
  if (refused) {
    w.Error(503, "failed to enqueue event");
    return false;
  }
  w.Status = 202;
  return false;
}

// The alert no longer waits for the senders of its routes [from, to).
void Proxy::forgetWaitingLocked(const Waiting& w, size_t from, size_t to) {
  for (size_t i = from; i < std::min(to, w.routes.size()); ++i) {
    auto it = waitingFor_.find(w.routes[i]->Client.get());
    if (it != waitingFor_.end() && --it->second == 0) waitingFor_.erase(it);
  }
}

void Proxy::sendWaiting(const base::Context& ctx, std::string& event, const std::vector<const Route*>& routes,
                        size_t from, bool& refused, size_t to) {
  to = std::min(to, routes.size());
  for (size_t i = from; i < to; ++i) {
    if (auto sent = routes[i]->Client->SendContext(ctx, i + 1 == routes.size() ? std::move(event) : event); !sent) {
      logRefusal(*routes[i], sent.error());
      refused = true;
    }
  }
}

void Proxy::answerWaiting(Waiting& waiting, bool refused) {
  net::ServerResponse w;
  if (refused) w.Error(503, "failed to enqueue event");
  else w.Status = 202;
  waiting.responder.Finish(w);
  inFlight_.Done();
}

// The waiting room's task: takes the waiting alerts in arrival order and waits in their senders, each
// under its own request's context, so a client that goes gives up its place at once.
void Proxy::feedWaiting() {
  for (;;) {
    std::optional<Waiting> next;
    bool stopped = false;
    {
      std::lock_guard lock(waitingMu_);
      stopped = waitingStopped_;
      if (!waiting_.empty()) {
        next.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
        waitingBytes_ -= next->event.size();
      }
    }
    if (!next) {
      if (stopped) return;
      (void)waitingWake_.Recv(base::Background());
      continue;
    }
    // Waits under the request's context, and under the proxy's stop: a sender never closed (serving
    // failed) must not keep the proxy from returning.
    auto [sendCtx, cancel] = base::WithCancel(next->ctx);
    {
      std::lock_guard lock(waitingMu_);
      if (waitingStopped_) cancel();
      waitingCancel_ = cancel;
    }
    bool refused = false;
    for (size_t i = 0; i < next->routes.size(); ++i) {
      sendWaiting(sendCtx, next->event, next->routes, i, refused, i + 1);
      std::lock_guard lock(waitingMu_);
      forgetWaitingLocked(*next, i, i + 1);
    }
    {
      std::lock_guard lock(waitingMu_);
      waitingCancel_ = nullptr;
    }
    cancel();
    answerWaiting(*next, refused);
  }
}

void Proxy::leftWaiting(std::uint64_t id) {
  std::optional<Waiting> gone;
  {
    std::lock_guard lock(waitingMu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    // Not there: the feeder holds it, and its context, now ended, makes the sender give up.
    if (it == waiting_.end()) return;
    gone.emplace(std::move(*it));
    waiting_.erase(it);
    waitingBytes_ -= gone->event.size();
    forgetWaitingLocked(*gone, 0, SIZE_MAX);
  }
  logRefusal(*gone->routes.front(), base::CanceledError());
  answerWaiting(*gone, true);
}

// Only root's connections are served. A peer whose socket has no owner any more (closed already) or
// cannot be looked up is refused too: nothing would be served to it that it could trust.
bool Proxy::admitPeer(int fd) {
  auto owner = diag_->PeerOf(fd);
  if (owner && owner->Uid == 0 && owner->Inode != 0) return true;
  if (owner && owner->Inode != 0) refusals_.Refused(fmt::format("uid {}", owner->Uid));
  else refusals_.Refused("an unidentified peer");
  return false;
}

base::Result<> Proxy::Start(const base::Context& ctx) {
  net::ServerOptions opts;
  opts.ReadLimit = kReadLimit;
  opts.BodyLimit = kMaxEventBody;
  opts.MaxConnections = kMaxConnections;
  if (auto diag = net::SockDiag::Open(); diag) {
    diag_ = std::make_unique<net::SockDiag>(std::move(*diag));
    opts.AcceptFilter = [this](int fd) { return admitPeer(fd); };
  } else {
    base::Logf("proxy: cannot tell which user connects ({}); accepting alerts from every local user",
               diag.error().Text());
  }
  server_ = std::make_unique<net::HttpServer>(
      "localhost", listenPort_,
      [this](net::ServerResponse& w, net::ServerRequest& r) {
        if (r.Path != kDetectionPath) {
          w.Error(404, "404 page not found");
          return;
        }
        handleRequest(w, r);
      },
      std::move(opts));
  feeder_ = base::Go("proxy-waiting", [this] { feedWaiting(); });
  auto [reportCtx, stopReports] = base::WithCancel(base::Background());
  base::Task reporter = base::Go("proxy-refusals", [this, c = reportCtx] { refusals_.Run(c); });
  // On every way out: the waiting room answers what is left (its senders are closed by then, or were
  // never reached) and its task ends; the refusal counts still held are logged.
  base::Defer stopTasks{[&] {
    {
      std::lock_guard lock(waitingMu_);
      waitingStopped_ = true;
      if (waitingCancel_) waitingCancel_();
    }
    (void)waitingWake_.TrySend(1);
    feeder_.Join();
    stopReports();
    reporter.Join();
  }};

  base::Chan<base::Error> serveErr(1);
  base::Task serving = base::Go("falco-proxy", [&] {
    base::Logf("Falco event proxy listening on port {}", listenPort_);
    auto r = server_->ListenAndServe();
    if (!r && !r.error().Is(base::Code::kClosed))
      serveErr.TrySend(base::Error::Wrap("falco proxy server failed", r.error()));
  });

  if (base::SelectFirst({&serveErr.Readable(), &ctx.DoneEvent()}) == 0) {
    serving.Join();
    return base::Fail(*serveErr.TryRecv());
  }

  base::LogLine("Falco event proxy shutting down...");
  std::vector<base::Error> errs;
  {
    auto [shutdownCtx, cancel] = base::WithTimeout(base::Background(), kShutdownLimit);
    base::Defer release{[&] { cancel(); }};
    if (auto r = server_->Shutdown(shutdownCtx); !r)
      errs.push_back(base::Error::Wrap("falco proxy shutdown error", r.error()));
  }
  serving.Join();

  base::Timer grace(kHandlerGrace);
  inFlight_.Watch();
  if (base::SelectFirst({&inFlight_, &grace}) == 1)
    base::LogLine("proxy: handlers still in flight after shutdown grace period; closing senders anyway");

  auto [closeCtx, cancelClose] = base::WithTimeout(base::Background(), kCloseLimit);
  base::Defer release{[&] { cancelClose(); }};
  std::vector<const EventSender*> closed;
  for (const Route& route : routes_) {
    if (!route.Client) continue;
    if (std::find(closed.begin(), closed.end(), route.Client.get()) != closed.end()) continue;
    closed.push_back(route.Client.get());
    if (auto r = route.Client->Close(closeCtx); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return base::Fail(base::Error::Join(std::move(errs)));
}

}  // namespace orv::intake
