/*
 * Tests the tag rewriting and decoding functions on literal and recorded alerts, then a whole
 * proxy over loopback sockets. In the server tests RunningProxy runs Start on its own task, the
 * helpers write raw HTTP requests and read the raw answers, and FakeSender stands in for a route's
 * sink. A test sets a sender's behaviour before the proxy starts, posts, and then compares the
 * HTTP status, the events the sender recorded and the captured log. Start's result and the
 * senders' close counts are final only after Start has returned, so tests stop the proxy before
 * they read them.
 */
#include "intake/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/event.h"
#include "base/logger.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "json/raw_json.h"
#include "testing/sockets.h"

namespace orv::intake {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as stored, since some tests compare them exactly. A file that cannot
// be opened reads as an empty string.
std::string readAlert(const std::string& name) {
  std::ifstream in(std::filesystem::path(ORV_TESTDATA_DIR) / "falco-alerts" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A sender that records events, can refuse them, or can hold them until released or cancelled.
class FakeSender : public EventSender {
 public:
  // Counted before the configured error is returned, so a close that fails is still seen as one
  // close.
  base::Result<> Close(const base::Context&) override {
    closes.fetch_add(1);
    return closeErr ? base::Fail(*closeErr) : base::Result<>{};
  }
  // With hold set, this blocks until release fires or the caller's context ends. After a release
  // the event is recorded like any other; after a cancel it is not.
  base::Result<> SendContext(const base::Context& ctx, std::string event) override {
    if (refuse) return base::Fail("queue refused");
    if (hold) {
      {
        // The event is stored before enteredEvent_ fires, so a test woken by that event can read
        // Holding() at once. The lock is dropped before the wait below, or Holding() and Events()
        // would block for as long as the alert is held.
        std::lock_guard lock(mu_);
        holding = event;
      }
      entered.fetch_add(1);
      enteredEvent_.Fire();
      // SelectFirst gives the index of what became ready: 0 is the release, 1 the end of the
      // context.
      if (base::SelectFirst({&release, &ctx.DoneEvent()}) == 1) {
        std::lock_guard lock(mu_);
        cancelErrs.push_back(ctx.Err()->Text());
        cancelled_.Fire();
        return base::Fail(*ctx.Err());
      }
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    return {};
  }
  // Takes at once what it would take without waiting.
  bool TrySend(std::string& event) override {
    // Refusing must leave the event untouched: deliver may have offered its only copy, which it
    // then passes on to SendContext. Returning false for both flags is what sends an alert down
    // the proxy's waiting path.
    if (refuse || hold) return false;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    return true;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // These two flags and closeErr have no lock. Tests set them before the proxy starts, and its
  // threads only read them.
  bool refuse = false;
  bool hold = false;
  std::optional<base::Error> closeErr;
  // Fired once per test, and expected to let through the held alert as well as those that reach
  // the sender later.
  base::Event release;
  std::atomic<int> closes{0};
  std::atomic<int> entered{0};
  base::Event enteredEvent_;
  base::Event cancelled_;
  std::vector<std::string> cancelErrs;
  std::string holding;  // the last event held (guarded by mu_)
  std::string Holding() const {
    std::lock_guard lock(mu_);
    return holding;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// ---- stripOrvaneTags / parseEvent / hasOrvaneTag ----

TEST(StripOrvaneTags, RewritesTagsSortsMembersAndKeepsValuesVerbatim) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // routing tag removed, members sorted by name
           {R"({"rule":"r","tags":["orvane:threat-detection","container"],"a":1})",
            R"({"a":1,"rule":"r","tags":["container"]})"},
           // all routing tags gone gives [], never null; a bare prefix counts as a routing tag
           {R"({"tags":["orvane:threat-detection","orvane:"]})", R"({"tags":[]})"},
           {R"({"tags":null})", R"({"tags":[]})"},
           // letter case of the prefix matters; the member's spelling is kept
           {R"({"Tags":["Orvane:threat-detection","orvane:x"]})", R"({"Tags":["Orvane:threat-detection"]})"},
           {R"({"TAGS":["orvane"]})", R"({"TAGS":["orvane"]})"},
           // numbers exactly as sent, white space dropped, HTML-sensitive characters escaped
           {"{ \"n\" : [ 1.50 , -0 , 1E+2, 1685022245478445995123 ] , \"tags\" : [ ] }",
            R"({"n":[1.50,-0,1E+2,1685022245478445995123],"tags":[]})"},
           {R"({"tags":[],"s":"<a&b>\u00e9 é"})", R"({"s":"\u003ca\u0026b\u003e\u00e9 é","tags":[]})"},
           {"{\"tags\":[],\"s\":\"\xe2\x80\xa8\"}", R"({"s":"\u2028","tags":[]})"},
           // the last of duplicate names wins
           {R"({"a":1,"tags":[],"a":2})", R"({"a":2,"tags":[]})"},
           // names are written decoded and escaped again; tags too
           {R"({"\u0062":1,"tags":["x\u003cy","orvane:z"]})", R"({"b":1,"tags":["x\u003cy"]})"},
           // invalid UTF-8 in a tag becomes U+FFFD; in other values it passes untouched
           {"{\"tags\":[\"a\xff\"],\"v\":\"\xff\"}", "{\"tags\":[\"a\xef\xbf\xbd\"],\"v\":\"\xff\"}"},
           // a null element decodes as ""
           {R"({"tags":["orvane:a",null]})", R"({"tags":[""]})"},
       }) {
    auto got = stripOrvaneTags(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Without a tags member the original body is returned, not its compact form, so even outer white
// space survives. The text null counts as an object with no members, and "tag" is not "tags", so
// its routing tag stays.
TEST(StripOrvaneTags, WithoutTagsMemberReturnsBodyUnchanged) {
  for (std::string_view in : {R"(  {"rule": "r",  "x": [1, 2]} )", "null", R"({"tag":["orvane:x"]})"}) {
    auto got = stripOrvaneTags(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, in);
  }
}

TEST(StripOrvaneTags, Failures) {
  struct Case {
    std::string_view in, prefix;
  };
  // The prefix tells which stage refused the input: "event" means the body did not split into
  // members, "tags" means it did but the tags value was not a list of strings.
  for (const Case& c : std::initializer_list<Case>{
           {"", "failed to unmarshal event: "},
           {"[1]", "failed to unmarshal event: "},
           {R"({"tags":["a"]} x)", "failed to unmarshal event: "},
           {R"({"tags":["a",])", "failed to unmarshal event: "},
           {"{\"tags\":[\"a\x01\"]}", "failed to unmarshal event: "},
           {R"({"tags":"a"})", "failed to unmarshal tags: "},
           {R"({"tags":[1]})", "failed to unmarshal tags: "},
           {R"({"tags":{"a":1}})", "failed to unmarshal tags: "},
       }) {
    auto got = stripOrvaneTags(c.in);
    ASSERT_FALSE(got) << c.in;
    // Only the prefix is compared; what follows is the underlying error's own text.
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << c.in << " -> " << got.error().Text();
  }
}

TEST(StripOrvaneTags, DeepNestingIsRefusedWithoutRecursion) {
  std::string deep(200'000, '[');
  deep = "{\"tags\":[],\"x\":" + deep + std::string(200'000, ']') + "}";
  auto got = stripOrvaneTags(deep);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("exceeded max depth"));

  // The object itself counts as one level, so 9,999 arrays inside it make 10,000 levels, which
  // must still be accepted.
  std::string ok = "{\"tags\":[],\"x\":" + std::string(9'999, '[') + std::string(9'999, ']') + "}";
  EXPECT_TRUE(stripOrvaneTags(ok));
}

TEST(ParseEvent, DecodesFieldsIgnoringCaseAndFailsOnWrongTypes) {
  base::LogCapture logs;
  // Starts true, so that the check after the first call proves parseEvent resets the flag on
  // success.
  bool failed = true;
  FalcoPayload p = parseEvent(
      R"({"RULE":"Terminal shell","Tags":["a","orvane:threat-detection"],"output_fields":{"evt.time":1685022245478445995,"x":null},"other":[1]})",
      failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(p.Rule, "Terminal shell");
  EXPECT_THAT(p.Tags, ElementsAre("a", "orvane:threat-detection"));
  ASSERT_TRUE(p.OutputFields.contains("evt.time"));
  // This value is far above 2^53 and odd, so a double could not hold it; equality shows the number
  // was kept as an integer.
  EXPECT_EQ(p.OutputFields.at("evt.time").to_number<std::int64_t>(), 1685022245478445995);

  p = parseEvent(R"({"rule":null,"tags":null,"output_fields":null})", failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(p.Rule.empty() && p.Tags.empty() && p.OutputFields.empty());
  // A null body has no members to decode, so it yields an empty payload rather than a failure.
  p = parseEvent("null", failed);
  EXPECT_FALSE(failed);

  // The first four have a member or element of the wrong type; the others are not one single JSON
  // object.
  for (std::string_view bad : {R"({"rule":1})", R"({"tags":"x"})", R"({"tags":[true]})", R"({"output_fields":[]})",
                               R"([{"rule":"r"}])", "{", "", R"({"rule":"r"} {})"}) {
    parseEvent(bad, failed);
    EXPECT_TRUE(failed) << bad;
  }
  EXPECT_TRUE(logs.Contains("proxy: failed to unmarshal Falco event: "));
}

// The colon belongs to the prefix, so "orvane" alone does not count, and the prefix must stand at
// the very start of the tag.
TEST(HasOrvaneTag, PrefixIsExactAndCaseSensitive) {
  EXPECT_TRUE(hasOrvaneTag({"x", "orvane:"}));
  EXPECT_TRUE(hasOrvaneTag({"orvane:threat-detection"}));
  EXPECT_FALSE(hasOrvaneTag({"Orvane:threat-detection", "orvane", "xorvane:a", ""}));
  EXPECT_FALSE(hasOrvaneTag({}));
}

// Adds one routing tag to a recorded alert and expects stripping to give back the original
// content.
TEST(StripOrvaneTags, RealAlertsKeepEveryMemberAndLoseOnlyRoutingTags) {
  for (std::string name : {"website-docs-outputs-channels_01.json", "website-docs-outputs-channels_02.json",
                           "plugins-collector-readme_01.json", "website-blog-ovh-k8saudit_01.json"}) {
    std::string alert = readAlert(name);
    ASSERT_FALSE(alert.empty()) << name;
    auto original = boost::json::parse(alert).as_object();
    // Add the routing tag the agent's rules carry.
    auto tagsAt = alert.find("\"tags\"");
    // Relies on the first "tags" in the text being the member name and on its value being an
    // array.
    auto bracket = alert.find('[', tagsAt);
    std::string routed = alert;
    // The inserted text ends in a comma, so the alert's own tag list must hold at least one tag or
    // the result would not be valid JSON.
    routed.insert(bracket + 1, "\"orvane:threat-detection\",");

    auto got = stripOrvaneTags(routed);
    ASSERT_TRUE(got) << name;
    auto forwarded = boost::json::parse(*got).as_object();
    // Boost.JSON compares objects without regard to member order, which is needed here because the
    // forwarded form is sorted by name.
    EXPECT_EQ(forwarded, original) << name;
    // A quote inside a JSON string is preceded by a backslash, so a space right before a quote is
    // either leftover white space between tokens or a string ending in a space, which these alerts
    // must not contain.
    EXPECT_EQ(got->find(' ' + std::string("\"")), std::string::npos);
    // 19-digit timestamps travel as written, not through a double.
    if (auto* of = original.if_contains("output_fields"); of && of->as_object().contains("evt.time")) {
      std::string digits = boost::json::serialize(of->as_object().at("evt.time"));
      EXPECT_THAT(*got, HasSubstr("\"evt.time\":" + digits)) << name;
    }
  }
  // No tags member: forwarded byte for byte.
  for (std::string name : {"website-blog-response-engine-openfaas_01.json", "website-docs-metrics_02.json"}) {
    std::string alert = readAlert(name);
    auto got = stripOrvaneTags(alert);
    // This also catches an alert file that could not be read, because an empty body fails to
    // decode.
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, alert) << name;
  }
}

// ---- the server ----

std::uint16_t freePort() {
  // The address keeps port 0, so the kernel picks a free port and getsockname reads it back. The
  // socket is closed before returning because the proxy has to bind the same port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// RunningProxy returns before its server listens, so early connects may be refused. Trying 500
// times with 10 ms pauses gives it about 5 s; after that the result is -1.
int dial(std::uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    base::Timer pause(10ms);
    base::SelectFirst({&pause});
  }
  return -1;
}

void sendAll(int fd, std::string_view data) { (void)orv::testing::SendAll(fd, data); }

// Reads one response (headers and a Content-Length body); "" on EOF or after 10 s. Bytes of a following
// response stay in *rest for the next call.
std::string readResponse(int fd, std::string* rest = nullptr) {
  std::string in;
  // Bytes left by the previous call are examined before the socket is polled; a pipelined answer
  // may already be here in full, and no more data would come.
  if (rest) in.swap(*rest);
  char buf[65536];
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Stays 0 when the headers name no length, so an interim 100 Continue ends at its blank
      // line.
      size_t len = 0;
      auto cl = in.find("Content-Length: ");
      // The header must lie before this response's blank line, otherwise the length of a following
      // response could be taken. The name, colon and space are 16 characters, and stoul stops at
      // the carriage return.
      if (cl != std::string::npos && cl < end) len = std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) {
        if (rest) *rest = in.substr(end + 4 + len);
        return in.substr(0, end + 4 + len);
      }
    }
    pollfd p{fd, POLLIN, 0};
    // The 10 s apply to each wait, not to the whole response. On a time-out or a closed connection
    // the bytes received so far are returned, which may be part of a response.
    if (::poll(&p, 1, 10'000) <= 0) return in;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

// Sends no Connection header, so under HTTP/1.1 the connection stays open and can carry further
// requests.
std::string post(std::string_view path, std::string_view body, std::string_view method = "POST") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     method, path, body.size(), body);
}

// "HTTP/1.1 " takes 9 characters, so the three digits begin at index 9. A missing response gives
// 0, which no test expects.
int statusOf(const std::string& resp) { return resp.size() > 12 ? std::stoi(resp.substr(9, 3)) : 0; }
std::string bodyOf(const std::string& resp) {
  auto end = resp.find("\r\n\r\n");
  return end == std::string::npos ? "" : resp.substr(end + 4);
}

class RunningProxy {
 public:
  // Members are initialised in the order they are declared, so port must stay above proxy in the
  // class for NewProxy to receive the chosen value.
  explicit RunningProxy(std::vector<Route> routes) : port(freePort()), proxy(NewProxy(port, std::move(routes))) {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx_.emplace(c);
    cancel_ = cancel;
    // The task uses this object's context and writes its result through this, so the object must
    // stay in place until the task is joined.
    task_ = base::Go("test-proxy", [this] { result = proxy->Start(*ctx_); });
  }
  ~RunningProxy() { Stop(); }
  // Returns once Start has, which includes its shutdown and the closing of the senders; before
  // that, result must not be read. The destructor calls it again after an explicit Stop.
  void Stop() {
    if (cancel_) cancel_();
    task_.Join();
  }
  // One request on a new connection.
  std::string Roundtrip(const std::string& request) {
    // dial retries until the server listens, so a test may call this right after constructing the
    // proxy.
    int fd = dial(port);
    sendAll(fd, request);
    std::string resp = readResponse(fd);
    ::close(fd);
    return resp;
  }

  std::uint16_t port;
  std::unique_ptr<Proxy> proxy;
  base::Result<> result;

 private:
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  base::Task task_;
};

// Carries a routing tag to strip, a plain tag to keep and a number too long for a double, so one
// alert exercises routing, rewriting and exact copying.
constexpr std::string_view kRouted =
    R"({"rule":"Terminal shell in container","tags":["orvane:threat-detection","container"],"output_fields":{"evt.time":1685022245478445995}})";

TEST(Proxy, StatusTable) {
  base::LogCapture logs;
  auto ok = std::make_shared<FakeSender>();
  auto refusing = std::make_shared<FakeSender>();
  refusing->refuse = true;
  RunningProxy p({{"orvane:threat-detection", ok, nullptr, nullptr}, {"orvane:refuse", refusing, nullptr, nullptr}});

  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Exactly 10,485,760 bytes: an empty object padded with spaces. It is accepted at the limit, and
  // the same body with one more space must be refused.
  std::string big(kMaxEventBody, ' ');
  big.replace(0, 2, "{}");
  // A query string does not change the path, but a trailing slash does. An alert that cannot be
  // decoded is acknowledged with 202, so among these statuses 503 is left for a sender that
  // refuses.
  for (const Case& c : std::vector<Case>{
           {post("/detection", "", "GET"), 405, "only POST is supported\n"},
           {post("/other", kRouted), 404, "404 page not found\n"},
           {post("/detection/", kRouted), 404, "404 page not found\n"},
           {post("/detection", "not json"), 202, ""},
           {post("/detection", R"({"tags":"x"})"), 202, ""},  // undecodable as an alert: dropped
           {post("/detection", kRouted), 202, ""},
           {post("/detection?x=1", R"({"rule":"r","tags":["orvane:refuse"]})"), 503, "failed to enqueue event\n"},
           {post("/detection", R"({"rule":"r","tags":["container"]})"), 202, ""},
           {post("/detection", big), 202, ""},
           {post("/detection", big + " "), 400, "failed to read body\n"},
       }) {
    std::string resp = p.Roundtrip(c.request);
    EXPECT_EQ(statusOf(resp), c.status) << c.request.substr(0, 80) << "\n" << resp.substr(0, 200);
    EXPECT_EQ(bodyOf(resp), c.body) << c.request.substr(0, 80);
    if (c.status != 202) {
      EXPECT_THAT(resp, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    } else {
      EXPECT_THAT(resp, HasSubstr("Content-Length: 0\r\n"));
    }
  }
  // One event only: of the bodies posted, just kRouted both decodes and carries this route's tag.
  // The oversize and undecodable ones never get as far as the routes.
  EXPECT_THAT(ok->Events(), ElementsAre(R"({"output_fields":{"evt.time":1685022245478445995},"rule":"Terminal shell in container","tags":["container"]})"));
  // The log shows the tags as received, routing tag included, while the forwarded event above has
  // lost it.
  EXPECT_TRUE(logs.Contains(R"(proxy: event received for rule "Terminal shell in container" (tags: [orvane:threat-detection container]))"));
  // TrySend gives no reason when it refuses, so this text comes from the SendContext call the
  // proxy makes afterwards.
  EXPECT_TRUE(logs.Contains(R"(proxy: failed to enqueue event for route "orvane:refuse": queue refused)"));
  EXPECT_TRUE(logs.Contains(R"(proxy: rule "r" fired with no orvane: routing tag — event may not match any configured route)"));
  p.Stop();
  EXPECT_TRUE(p.result) << p.result.error().Text();
  EXPECT_EQ(ok->closes.load(), 1);
  EXPECT_EQ(refusing->closes.load(), 1);
}

TEST(Proxy, ChunkedBodyOverLimitIsRefusedAndExpectContinueIsAnswered) {
  auto ok = std::make_shared<FakeSender>();
  RunningProxy p({{"orvane:threat-detection", ok, nullptr, nullptr}});
  // Chunked: the limit applies to the decoded body.
  int fd = dial(p.port);
  // With no Content-Length the server cannot know the size in advance, so the limit has to take
  // effect while the body is read.
  sendAll(fd, "POST /detection HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, 'a');
  // Eleven chunks of 1 MiB make 11,534,336 bytes, above the limit of 10,485,760. Chunk sizes are
  // written in hexadecimal, here 100000.
  for (int i = 0; i < 11; ++i) sendAll(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
  sendAll(fd, "0\r\n\r\n");
  std::string resp = readResponse(fd);
  EXPECT_EQ(statusOf(resp), 400) << resp.substr(0, 100);
  ::close(fd);

  // Expect: 100-continue gets its interim answer before the body is sent.
  fd = dial(p.port);
  sendAll(fd, fmt::format("POST /detection HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                          kRouted.size()));
  // The body is held back until the interim answer arrives; a server that waited for the body
  // first would leave this read to time out.
  resp = readResponse(fd);
  EXPECT_THAT(resp, HasSubstr("100 Continue"));
  sendAll(fd, kRouted);
  resp = readResponse(fd);
  EXPECT_EQ(statusOf(resp), 202) << resp;
  ::close(fd);
  // Just the second alert arrives; the oversize one was refused before routing.
  EXPECT_EQ(ok->Events().size(), 1u);
}

TEST(Proxy, KeepAliveCarriesManyAlertsAndMalformedRequestsGet400) {
  auto ok = std::make_shared<FakeSender>();
  RunningProxy p({{"orvane:threat-detection", ok, nullptr, nullptr}});
  int fd = dial(p.port);
  for (int i = 0; i < 50; ++i) {
    sendAll(fd, post("/detection", kRouted));
    ASSERT_EQ(statusOf(readResponse(fd)), 202) << i;
  }
  // Two pipelined at once.
  sendAll(fd, post("/detection", kRouted) + post("/detection", kRouted));
  // Both answers may arrive in one read, so the bytes after the first are kept here for the second
  // call. The loop above needs no such buffer, as it reads each answer before it sends the next
  // request.
  std::string rest;
  EXPECT_EQ(statusOf(readResponse(fd, &rest)), 202);
  EXPECT_EQ(statusOf(readResponse(fd, &rest)), 202);
  ::close(fd);
  // 50 alerts sent one by one and the 2 pipelined ones.
  EXPECT_EQ(ok->Events().size(), 52u);

  std::string resp = p.Roundtrip("GARBAGE\r\n\r\n");
  EXPECT_EQ(statusOf(resp), 400);
}

TEST(Proxy, RoutesSkipAndFanOut) {
  base::LogCapture logs;
  auto a = std::make_shared<FakeSender>();
  auto b = std::make_shared<FakeSender>();
  // kRouted matches the tag of all four routes. The first two deliver to a, the third is switched
  // off, and the filter of the fourth returns true, which means skip, so b gets nothing.
  RunningProxy p({
      {"orvane:threat-detection", a, nullptr, nullptr},
      {"orvane:threat-detection", a, nullptr, nullptr},  // same sender twice: two events, one Close
      {"orvane:threat-detection", b, [] { return false; }, nullptr},
      {"container", b, nullptr, [](const FalcoPayload& pl) { return pl.Rule == "Terminal shell in container"; }},
  });
  EXPECT_EQ(statusOf(p.Roundtrip(post("/detection", kRouted))), 202);
  // Only letter case differs: neither stripped nor routed.
  EXPECT_EQ(statusOf(p.Roundtrip(post("/detection", R"({"rule":"x","tags":["Orvane:threat-detection"]})"))), 202);
  EXPECT_EQ(a->Events().size(), 2u);
  EXPECT_TRUE(b->Events().empty());
  EXPECT_TRUE(logs.Contains(R"(proxy: event skipped: route "orvane:threat-detection" not enabled)"));
  EXPECT_TRUE(logs.Contains(R"(proxy: event skipped by route filter (rule "Terminal shell in container", tag "container"))"));
  EXPECT_TRUE(logs.Contains(R"(proxy: rule "x" fired with no orvane: routing tag)"));
  p.Stop();
  // Start compares sender pointers and closes each distinct one once, although a stands in two
  // routes.
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
}

// The handler decodes output_fields only for a route filter; the alerts a full decoding refuses (a lone
// surrogate escape or an out-of-range exponent in output_fields) are still dropped, with or without one.
TEST(Proxy, RouteFilterSeesOutputFieldsAndUndecodableFieldsAreDropped) {
  base::LogCapture logs;
  auto plain = std::make_shared<FakeSender>();
  auto filtered = std::make_shared<FakeSender>();
  // The filter runs on the server's threads, hence the atomic. Declared before the proxy, it is
  // destroyed after it, so the filter's reference stays valid.
  std::atomic<int> filterCalls{0};
  RunningProxy p({
      {"orvane:threat-detection", plain, nullptr, nullptr},
      {"filtered", filtered, nullptr,
       [&](const FalcoPayload& pl) {
         filterCalls.fetch_add(1);
         // True means skip, so only an alert whose proc.name is "bash" gets through.
         return !pl.OutputFields.contains("proc.name") || pl.OutputFields.at("proc.name") != "bash";
       }},
  });
  struct Case {
    std::string body;
    size_t plainAfter, filteredAfter;
  };
  // The counts are running totals, so the order of the cases matters. In the fifth, Output_Fields
  // merges into output_fields and "bash" replaces "sh", so the alert passes; in the last, a later
  // null clears the fields and the filter skips it.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"rule":"r","tags":["orvane:threat-detection"],"output_fields":{"x":"\ud800"}})", 0, 0},
           {R"({"rule":"r","tags":["orvane:threat-detection"],"output_fields":{"x":1e9999999999}})", 0, 0},
           // The same forms outside output_fields are forwarded as they are.
           {R"({"rule":"\ud800","tags":["orvane:threat-detection"],"n":1e9999999999,"output_fields":{}})", 1, 0},
           {R"({"rule":"r","tags":["filtered"],"output_fields":{"proc.name":"sh"}})", 1, 0},
           {R"({"rule":"r","tags":["filtered"],"output_fields":{"proc.name":"sh"},"Output_Fields":{"proc.name":"bash"}})", 1, 1},
           {R"({"rule":"r","tags":["filtered"],"output_fields":{"proc.name":"bash"},"output_fields":null})", 1, 1},
       }) {
    EXPECT_EQ(statusOf(p.Roundtrip(post("/detection", c.body))), 202) << c.body;
    EXPECT_EQ(plain->Events().size(), c.plainAfter) << c.body;
    EXPECT_EQ(filtered->Events().size(), c.filteredAfter) << c.body;
  }
  // Three alerts carry the "filtered" tag; the filter is not called for a route whose tag is
  // absent.
  EXPECT_EQ(filterCalls.load(), 3);
  EXPECT_EQ(logs.Count("proxy: failed to unmarshal Falco event: "), 2u);
  ASSERT_FALSE(plain->Events().empty());
  // Values other than the tags are copied as text, so the lone surrogate and the huge exponent
  // pass through undecoded.
  EXPECT_EQ(plain->Events()[0], R"({"n":1e9999999999,"output_fields":{},"rule":"\ud800","tags":[]})");
}

// On Linux this directory holds one entry for each thread of the process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Blocks until pred holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
  // The condition is tested again on return, so it must have no side effects and must not turn
  // false after it has held.
  for (int i = 0; i < 1000 && !pred(); ++i) {
    base::Timer t(10ms);
    (void)t.Wait(base::Background());
  }
  return pred();
}

// Alerts for a sender whose queue stays full wait without a thread each; others are served meanwhile; a
// waiting alert whose client goes is answered (and forgotten) at once, wherever it waits in the line.
TEST(Proxy, WaitingAlertsHoldNoThreadAndLeaveWhenTheirClientGoes) {
  base::LogCapture logs;
  auto blocked = std::make_shared<FakeSender>();
  blocked->hold = true;
  auto free = std::make_shared<FakeSender>();
  RunningProxy p({{"orvane:block", blocked, nullptr, nullptr}, {"orvane:free", free, nullptr, nullptr}});
  // This first request proves the server is up before the threads are counted, so its start-up
  // threads are not taken for growth.
  ASSERT_EQ(statusOf(p.Roundtrip(post("/detection", R"({"rule":"r","tags":["orvane:free"]})"))), 202);
  size_t threadsBefore = threadCount();

  // Below kMaxWaitingAlerts (256), so none of these alerts is turned away with 503.
  constexpr int kBlocked = 200;
  std::vector<int> fds;
  for (int i = 0; i < kBlocked; ++i) {
    fds.push_back(dial(p.port));
    sendAll(fds.back(), post("/detection", fmt::format(R"({{"rule":"r{}","tags":["orvane:block"]}})", i)));
  }
  ASSERT_TRUE(eventually([&] { return logs.Count("(tags: [orvane:block])") == kBlocked; }));
  ASSERT_TRUE(blocked->enteredEvent_.Wait(base::WithTimeout(base::Background(), 10s).first));
  // One wait in the sender at a time, however many alerts wait: no thread each. (Slow handlers alone,
  // under a sanitizer on a busy machine, may start pollers up to the server's bound.)
  EXPECT_EQ(blocked->entered.load(), 1);
  EXPECT_LT(threadCount(), threadsBefore + net::HttpServer::kMaxPollers);

  // Other connections are served while those alerts wait.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(statusOf(p.Roundtrip(post("/detection", R"({"rule":"r","tags":["orvane:free"]})"))), 202);
  // The first request before the flood and the five just sent.
  EXPECT_EQ(free->Events().size(), 6u);

  // One in the line goes: answered at once, not when its turn comes.
  int inSender = std::stoi(boost::json::parse(blocked->Holding()).at("rule").as_string().c_str() + 1);
  // Handlers run concurrently, so the alert that reached the sender first need not be the first
  // one dialled. Its number is read from the held event, past the leading "r", and a different
  // connection is picked here for the one still in line.
  int inLine = inSender == kBlocked - 1 ? 0 : kBlocked - 1;
  ::close(fds[inLine]);
  // The sender is still blocked at this point, so the refusal can only come from taking the alert
  // out of the queue.
  EXPECT_TRUE(logs.WaitFor(base::WithTimeout(base::Background(), 2s).first,
                           R"(proxy: failed to enqueue event for route "orvane:block": context canceled)"));
  // The one whose wait is in the sender: the sender gives up under its context.
  ::close(fds[inSender]);
  // The feeder sends under a context derived from the request's, so the client's disconnect ends
  // the sender's wait.
  ASSERT_TRUE(blocked->cancelled_.Wait(base::WithTimeout(base::Background(), 2s).first));
  // Both departures log the same text, so two occurrences are awaited.
  EXPECT_TRUE(logs.WaitFor(base::WithTimeout(base::Background(), 2s).first,
                           R"(proxy: failed to enqueue event for route "orvane:block": context canceled)", 2));
  // The 198 connections still open, and the rules of their alerts.
  std::vector<int> left;
  std::vector<std::string> want;
  for (int i = 0; i < kBlocked; ++i) {
    if (i == inSender || i == inLine) continue;
    left.push_back(fds[i]);
    want.push_back(fmt::format("r{}", i));
  }

  // The rest get their answers once the sender takes events again; a request pipelined on a waiting
  // connection is served after its answer.
  sendAll(left[0], post("/detection", R"({"rule":"after","tags":["orvane:free"]})"));
  blocked->release.Fire();
  // The answer to the waiting alert and the one to the pipelined request may come together; the
  // rest is carried from one read to the next.
  std::string rest;
  EXPECT_EQ(statusOf(readResponse(left[0], &rest)), 202);
  EXPECT_EQ(statusOf(readResponse(left[0], &rest)), 202);
  for (size_t i = 1; i < left.size(); ++i) EXPECT_EQ(statusOf(readResponse(left[i])), 202) << i;
  for (int fd : left) ::close(fd);
  std::vector<std::string> delivered;
  for (const std::string& e : blocked->Events()) delivered.push_back(boost::json::parse(e).at("rule").as_string().c_str());
  // Alerts are delivered in arrival order, which may differ from the order of dialling, and as
  // text "r10" sorts before "r2". Sorting both lists compares content alone: nothing lost, nothing
  // sent twice, and neither departed alert delivered.
  std::sort(delivered.begin(), delivered.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(delivered, want);
  // Six from before and the request pipelined behind a waiting alert.
  EXPECT_EQ(free->Events().size(), 7u);
}

// Beyond the waiting room's bound an alert is answered 503 at once, and its connection closed so that the
// flood's connections do not pile up; the waiting ones stay served.
TEST(Proxy, AlertsBeyondTheWaitingBoundGet503AtOnce) {
  base::LogCapture logs;
  auto blocked = std::make_shared<FakeSender>();
  blocked->hold = true;
  RunningProxy p({{"orvane:block", blocked, nullptr, nullptr}});
  // The feeder takes the alert it is sending out of the queue, so 257 alerts fill the room: one in
  // the sender and 256 waiting. The bodies are tiny, so the count is reached long before the byte
  // limit.
  std::vector<int> fds;
  // One alert in the sender, kMaxWaitingAlerts in the line.
  for (size_t i = 0; i < kMaxWaitingAlerts + 1; ++i) {
    fds.push_back(dial(p.port));
    sendAll(fds.back(), post("/detection", R"({"rule":"r","tags":["orvane:block"]})"));
  }
  ASSERT_TRUE(eventually([&] { return logs.Count("proxy: event received") == kMaxWaitingAlerts + 1; }));
  auto start = std::chrono::steady_clock::now();
  int over = dial(p.port);
  sendAll(over, post("/detection", R"({"rule":"r","tags":["orvane:block"]})"));
  // The sender is still holding, so an answer here cannot stem from a delivery.
  std::string resp = readResponse(over);
  EXPECT_EQ(statusOf(resp), 503) << resp;
  EXPECT_EQ(bodyOf(resp), "failed to enqueue event\n");
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  char byte;
  // A result of 0 means the server closed its end, as the Connection header announced.
  EXPECT_EQ(::recv(over, &byte, 1, 0), 0);  // closed
  ::close(over);
  EXPECT_TRUE(logs.Contains(R"(proxy: failed to enqueue event for route "orvane:block": 256 alerts already wait for room)"));
  blocked->release.Fire();
  for (int fd : fds) {
    EXPECT_EQ(statusOf(readResponse(fd)), 202);
    ::close(fd);
  }
  // The 257 accepted alerts; the refused one never reaches the sender.
  EXPECT_EQ(blocked->Events().size(), kMaxWaitingAlerts + 1);
}

TEST(Proxy, ShutdownWaitsForHandlersThenClosesSenders) {
  base::LogCapture logs;
  auto blocked = std::make_shared<FakeSender>();
  blocked->hold = true;
  blocked->closeErr = base::Error("close failed");
  RunningProxy p({{"orvane:block", blocked, nullptr, nullptr}});
  int fd = dial(p.port);
  sendAll(fd, post("/detection", R"({"rule":"r","tags":["orvane:block"]})"));
  // Stopping only after the alert is inside the sender makes sure a request is in flight when
  // shutdown begins.
  ASSERT_TRUE(blocked->enteredEvent_.Wait(base::WithTimeout(base::Background(), 10s).first));
  // Let the handler finish once shutdown has begun; the answer still reaches the client.
  base::Task releaser = base::Go("releaser", [&] {
    (void)logs.WaitFor(base::WithTimeout(base::Background(), 10s).first, "Falco event proxy shutting down...");
    // Fired from a separate task because Stop blocks the test's own thread until Start has
    // returned.
    blocked->release.Fire();
  });
  p.Stop();
  // Read after the proxy has stopped: the answer was written before that and waits in the client's
  // receive buffer.
  EXPECT_EQ(statusOf(readResponse(fd)), 202);
  ::close(fd);
  ASSERT_FALSE(p.result);
  // An exact match shows that the close error is the only one joined, so the server's own shutdown
  // succeeded.
  EXPECT_EQ(p.result.error().Text(), "close failed");
  EXPECT_EQ(blocked->closes.load(), 1);
  EXPECT_EQ(blocked->Events().size(), 1u);
}

TEST(Proxy, PortTakenFailsWithoutClosingSenders) {
  auto s = std::make_shared<FakeSender>();
  // Keeps a listening socket on the port for the whole call, so the proxy's own attempt to listen
  // must fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto proxy = NewProxy(ntohs(a.sin_port), {{"orvane:threat-detection", s, nullptr, nullptr}});
  // Runs on the test's thread with a context that never ends, so Start can return only because
  // serving failed.
  auto r = proxy->Start(base::Background());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("falco proxy server failed: listen tcp "));
  EXPECT_THAT(r.error().Text(), HasSubstr("Address already in use"));
  // A failure to serve returns before the closing step, so the caller's senders remain open.
  EXPECT_EQ(s->closes.load(), 0);
}

}  // namespace
}  // namespace orv::intake
