#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/logger.h"
#include "base/select.h"
#include "base/timer.h"
#include "net/resolver.h"

namespace orv::net {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Header bytes a request may carry, as common HTTP servers allow by default.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr size_t kReadChunk = 64 * 1024;
// After an answer that ends a connection whose request was not read to its end, what the client still
// sends is read and dropped, up to this much (and within the read limit), so that the answer is not lost
// to a reset: closing a socket with unread bytes makes the kernel send one, and the client's own kernel
// then throws away the answer it had received but not yet read.
constexpr std::uint64_t kDrainLimit = 64ull * 1024 * 1024;

base::Error serverClosed() { return base::Error("http: Server closed", base::Code::kClosed); }

// The Date header value, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

std::string serializeResponse(const ServerResponse& w, bool close) {
  std::string out;
  out.reserve(160 + w.Body.size());
  auto reason = http::obsolete_reason(static_cast<http::status>(w.Status));
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", w.Status,
                 std::string_view(reason.data(), reason.size()));
  if (!w.ContentType.empty())
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\nX-Content-Type-Options: nosniff\r\n",
                   w.ContentType);
  fmt::format_to(std::back_inserter(out), "Date: {}\r\nContent-Length: {}\r\n", httpDate(), w.Body.size());
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(w.Body);
  return out;
}

// Whether a thread of this process is waiting (asleep in the kernel) rather than running or ready to run.
// A poller long in a handler is held up only when it waits; one that is ready but not given a processor
// on a busy machine is not helped by more pollers. True when it cannot be told.
bool threadWaiting(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  base::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return true;
  char buf[512];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  // The state follows the command name, which is in parentheses and may itself hold any byte.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'R';
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::string addrText(const sockaddr* sa, std::uint16_t port) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host, sizeof host);
  return sa->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

void setPort(sockaddr* sa, std::uint16_t port) {
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

std::uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The reading and writing side of one connection. Reads never block: the bytes that are there are taken,
// and the connection goes back to the poller set until more arrive.
class ConnIO : public BodyReader {
 public:
  explicit ConnIO(int fd) : fd_(fd) {}

  struct ReadResult {
    bool eof = false;
    bool error = false;
  };
  ReadResult readNow() {
    ReadResult r;
    for (;;) {
      auto space = buf_.prepare(kReadChunk);
      ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < space.size()) return r;
        continue;
      }
      if (n == 0) {
        r.eof = true;
        return r;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) r.error = true;
      return r;
    }
  }

  // Writes everything; there is no time limit on writing, unless wait is false: then what the socket
  // cannot take at once fails the write. Fails when the connection does.
  bool writeAll(std::string_view data, bool wait = true) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void startRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    parser_->eager(false);
    bodyErr_.reset();
    bodyStarted_ = false;
    readFailed_ = false;
  }

  enum class Parse { kMore, kDone, kBad };
  // Parses the header from the buffer. kBad sets *status to the answer the client gets.
  Parse parseHeader(int* status) {
    if (buf_.size() == 0) return Parse::kMore;
    boost::beast::error_code ec;
    size_t n = parser_->put(buf_.data(), ec);
    buf_.consume(n);
    if (ec && ec != http::error::need_more) {
      *status = ec == http::error::header_limit ? 431 : 400;
      return Parse::kBad;
    }
    return parser_->is_header_done() ? Parse::kDone : Parse::kMore;
  }

  // Takes body bytes from the buffer, at most limit in all. kBad when the body is malformed or too large
  // (the reason is kept for ReadAll).
  Parse parseBody(std::uint64_t limit) {
    auto& p = *parser_;
    if (!bodyStarted_) {
      bodyStarted_ = true;
      if (auto len = p.content_length(); len && *len > limit) return failBody("http: request body too large");
      p.body_limit(limit);
      p.eager(true);
    }
    while (!p.is_done() && buf_.size() > 0) {
      boost::beast::error_code ec;
      size_t n = p.put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == http::error::body_limit) return failBody("http: request body too large");
      if (ec == http::error::need_more) break;
      if (ec) return failBody("malformed request body: " + ec.message());
    }
    return p.is_done() ? Parse::kDone : Parse::kMore;
  }

  Parse failBody(std::string why, base::Code code = base::Code::kOther) {
    bodyErr_.emplace(std::move(why), code);
    readFailed_ = true;
    return Parse::kBad;
  }

  base::Result<std::string> ReadAll(std::uint64_t limit) override {
    if (bodyErr_) return base::Fail(*bodyErr_);
    auto& body = parser_->get().body();
    if (body.size() > limit) {
      readFailed_ = true;
      return base::Fail("http: request body too large");
    }
    return std::move(body);
  }

  bool hasBody() const {
    if (auto len = parser_->content_length()) return *len > 0;
    return parser_->chunked();
  }

  bool expectsContinue() const {
    const auto& req = parser_->get();
    if (req.version() < 11) return false;
    auto it = req.find(http::field::expect);
    if (it == req.end()) return false;
    std::string_view v(it->value().data(), it->value().size());
    return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0;
  }

  // Whether the connection can carry another request after this one's answer.
  bool reusable() const { return !readFailed_ && parser_->is_done() && parser_->get().keep_alive(); }
  // Whether the client may still be sending this request: a body refused or cut short.
  bool unreadBody() const { return parser_ && (readFailed_ || !parser_->is_done()); }

  int fd_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<base::Error> bodyErr_;
  bool bodyStarted_ = false;
  bool readFailed_ = false;
};

}  // namespace

void ServerResponse::Error(int status, std::string_view message) {
  Status = status;
  ContentType = "text/plain; charset=utf-8";
  Body.assign(message);
  Body.push_back('\n');
}

struct HttpServer::Conn {
  explicit Conn(base::Fd sock) : io(sock.Get()), fd(std::move(sock)) {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    end = cancel;
  }
  std::uint64_t id = 0;
  // The context of every request on this connection: it ends when the peer goes away. Set before the
  // connection is polled; the cancel function may be called from any thread.
  base::Context ctx = base::Background();
  base::CancelFunc end;
  std::atomic<bool> idle{true};  // waiting for a request; paired with shuttingDown_ (both seq_cst)

  // Owned by the thread that holds the connection: a poller (one-shot registration: one at a time), or
  // whoever finishes a parked request.
  ConnIO io;
  enum class Phase { kIdle, kHeader, kBody, kDrain } phase = Phase::kIdle;
  bool first = true;
  bool deferred = false;        // the handler now running deferred its answer
  std::uint64_t drained = 0;    // bytes dropped in kDrain

  std::mutex mu;  // guards the fields below
  base::Fd fd;
  bool armed = false;             // waiting in the poller set
  bool parked = false;            // a deferred request waits for its answer; no thread holds it
  bool evicted = false;           // shut to make room for a new connection
  // Its answer is going out and leaves it waiting for the next request. The client may read the answer
  // before the holder has put the connection back in the poller set, so from here until then it already
  // counts as idle at the cap.
  bool answering = false;
  std::optional<ServerResponse> early;  // an answer given before the poller let go of the connection
  std::function<void()> onGone;   // the deferring handler's, while its answer is owed
  // The read limit of the current wait, in steady-clock nanoseconds; written by the holder (and the
  // acceptor before the first poll), read by the monitor.
  std::atomic<std::int64_t> deadline{0};
  bool peerGone = false;
  std::atomic<bool> rearm{false};  // the hang-up watch fired on pipelined data and must be renewed
};

// Tells the server when a connection's peer has shut down its side (FIN or reset), using one epoll set
// over every connection with one-shot registrations.
class HttpServer::Watcher {
 public:
  Watcher(base::Fd epfd, base::Fd stopFd, std::function<void(std::uint64_t)> onPeer)
      : epfd_(std::move(epfd)), stopFd_(std::move(stopFd)), onPeer_(std::move(onPeer)) {
    task_ = base::Go("proxy-hangups", [this] { run(); });
  }
  ~Watcher() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_.Get(), &one, sizeof one);
    task_.Join();
  }
  static base::Result<std::unique_ptr<Watcher>> Make(std::function<void(std::uint64_t)> onPeer) {
    base::Fd epfd(epoll_create1(EPOLL_CLOEXEC));
    if (!epfd.Valid()) return base::Fail(base::Error::FromErrno("epoll_create1", errno));
    base::Fd stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd.Valid()) return base::Fail(base::Error::FromErrno("eventfd", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epfd.Get(), EPOLL_CTL_ADD, stopFd.Get(), &ev);
    return std::make_unique<Watcher>(std::move(epfd), std::move(stopFd), std::move(onPeer));
  }
  void Watch(int fd, std::uint64_t id, bool again) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(epfd_.Get(), again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  }
  void Forget(int fd) { epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

 private:
  void run() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd_.Get(), events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) return;
        onPeer_(events[i].data.u64);
      }
    }
  }

  base::Fd epfd_;
  base::Fd stopFd_;
  std::function<void(std::uint64_t)> onPeer_;
  base::Task task_;
};

struct HttpServer::Poller {
  std::atomic<std::int64_t> busySince{0};  // steady-clock ns when it took a connection; 0 while waiting
  std::mutex mu;                           // guards pending
  // Connections that one epoll_wait handed to this poller beyond the one it serves now. The monitor
  // hands them back to the poller set when this poller is held in a handler.
  std::deque<Conn*> pending;
  std::atomic<bool> done{false};  // retired after a long idle wait; the monitor joins it
  std::atomic<pid_t> tid{0};
  base::Task task;
};

HttpServer::HttpServer(std::string host, std::int64_t port, ServerHandler handler, ServerOptions opts)
    : host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      readLimit_(opts.ReadLimit),
      bodyLimit_(opts.BodyLimit),
      maxConns_(opts.MaxConnections),
      acceptFilter_(std::move(opts.AcceptFilter)),
      // One poller per processor, two to eight.
      basePollers_(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8)) {
  wakeFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

HttpServer::~HttpServer() {
  std::vector<base::CancelFunc> cancels;
  shuttingDown_.store(true);
  stopping_.store(true);
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      std::lock_guard cl(c->mu);
      if (c->fd.Valid()) ::shutdown(c->fd.Get(), SHUT_RDWR);
      c->peerGone = true;
      cancels.push_back(c->end);
    }
  }
  // Handlers waiting on a request's context give up; then every poller sees the stop signal.
  for (auto& cancel : cancels) cancel();
  wakeAcceptor();
  monitorStop_.Fire();
  monitor_.Join();
  if (stopFd_.Valid()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_.Get(), &one, sizeof one);
  }
  std::vector<std::unique_ptr<Poller>> pollers;
  {
    std::lock_guard lock(mu_);
    pollers.swap(pollers_);
  }
  pollers.clear();  // joins
  // The hang-up watcher still runs and looks connections up: the table is emptied under the lock.
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& [id, c] : conns) {
    std::lock_guard cl(c->mu);
    c->fd.Reset();
  }
  watcher_.reset();
}

std::uint16_t HttpServer::BoundPort() const {
  std::lock_guard lock(mu_);
  return boundPort_;
}

size_t HttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void HttpServer::wakeAcceptor() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.Get(), &one, sizeof one);
}

base::Result<> HttpServer::Shutdown(const base::Context& ctx) {
  shuttingDown_.store(true);
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      if (!c->idle.load()) continue;
      std::lock_guard cl(c->mu);
      if (c->fd.Valid()) ::shutdown(c->fd.Get(), SHUT_RDWR);
    }
  }
  wakeAcceptor();
  return live_.Wait(ctx);
}

void HttpServer::startPoller() {
  auto p = std::make_unique<Poller>();
  Poller* raw = p.get();
  pollerCount_.fetch_add(1);
  p->task = base::Go("proxy-poller", [this, raw] { pollLoop(*raw); });
  pollers_.push_back(std::move(p));
}

// Called by a poller that took work when no other poller was waiting: pollers start on demand, up to
// one per processor (at most eight), so an idle agent keeps one.
void HttpServer::growPollers() {
  if (pollerCount_.load() >= basePollers_) return;
  std::lock_guard lock(mu_);
  if (pollerCount_.load() < basePollers_ && !stopping_.load()) startPoller();
}

// Called by a poller whose wait found nothing for five seconds: it ends, unless it is the last one.
bool HttpServer::retirePoller(Poller& self) {
  {
    std::lock_guard lock(mu_);
    if (pollerCount_.load() <= 1 || stopping_.load()) return false;
    pollerCount_.fetch_sub(1);
    self.done.store(true);
  }
  (void)monitorWake_.TrySend(1);  // to join it
  return true;
}

// Keeps enough pollers free: a handler held up in its sender (back-pressure) keeps its poller, and
// the others go on serving; when too many are held, more are started. Also enforces the read limit on
// connections that wait in the poller set. It ticks only while a handler runs; otherwise it sleeps until
// the earliest read limit, or until a connection arrives, so an idle agent costs no CPU.
void HttpServer::monitorLoop() {
  constexpr auto kTick = 20ms;
  constexpr auto kLimitSlack = 50ms;  // cut a connection at most this long after its read limit
  for (;;) {
    auto now = Clock::now();
    bool busy = false;
    std::uint64_t seenId = 0;
    std::vector<std::unique_ptr<Poller>> retired;
    {
      std::lock_guard lock(mu_);
      seenId = nextId_;
      for (auto it = pollers_.begin(); it != pollers_.end();) {
        if ((*it)->done.load()) {
          retired.push_back(std::move(*it));
          it = pollers_.erase(it);
        } else {
          ++it;
        }
      }
      size_t held = 0;
      auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - kTick).count();
      for (const auto& p : pollers_) {
        auto since = p->busySince.load();
        if (since != 0) busy = true;
        if (since != 0 && since < limit && threadWaiting(p->tid.load())) ++held;
      }
      // Pollers held in a handler do not count: as many more start as keep the usual number free.
      size_t freePollers = pollers_.size() - held;
      while (held > 0 && freePollers < basePollers_ && pollers_.size() < kMaxPollers) {
        startPoller();
        ++freePollers;
      }
      // Connections a held poller took but has not begun go back to the poller set for the others.
      for (const auto& p : pollers_) {
        auto since = p->busySince.load();
        if (since == 0 || since >= limit) continue;
        std::deque<Conn*> stolen;
        {
          std::lock_guard pl(p->mu);
          stolen.swap(p->pending);
        }
        for (Conn* c : stolen) arm(*c);
      }
    }
    retired.clear();  // joins the pollers that ended
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.reserve(conns_.size());
      for (auto& [id, c] : conns_) conns.push_back(c);
    }
    std::optional<Clock::time_point> nextLimit;
    for (auto& c : conns) {
      // Past its read limit while waiting: cut the reading side; the poller then sees the end and
      // answers or closes as the request's state requires.
      std::lock_guard cl(c->mu);
      if (!c->armed || !c->fd.Valid()) continue;
      auto limitAt = Clock::time_point(std::chrono::nanoseconds(c->deadline.load()));
      if (limitAt < now) {
        ::shutdown(c->fd.Get(), SHUT_RD);
      } else if (!nextLimit || limitAt < *nextLimit) {
        nextLimit = limitAt;
      }
    }

    if (busy) {
      base::Timer t(kTick);
      if (base::SelectFirst({&monitorStop_, &t}) == 0) return;
      continue;
    }
    // Announce the long sleep before the last look, so a poller or the acceptor that starts work after
    // it always sends a wake-up.
    monitorAsleep_.store(true);
    bool wokenEarly = false;
    {
      std::lock_guard lock(mu_);
      wokenEarly = nextId_ != seenId;
      for (const auto& p : pollers_) wokenEarly = wokenEarly || p->busySince.load() != 0;
    }
    base::Timer t(nextLimit ? std::chrono::duration_cast<std::chrono::nanoseconds>(*nextLimit - now) + kLimitSlack
                            : std::chrono::nanoseconds(std::chrono::hours(24)));
    size_t got = wokenEarly ? 1 : base::SelectFirst({&monitorStop_, &monitorWake_.Readable(), &t});
    monitorAsleep_.store(false);
    (void)monitorWake_.TryRecv();
    if (got == 0) return;
  }
}

void HttpServer::pollLoop(Poller& self) {
  // Enough that under load a poller finds several connections ready per wait, few enough that the
  // others are spread over the pollers.
  constexpr int kBatch = 4;
  epoll_event evs[kBatch];
  // Short enough that after a flood the thread count is back near idle within seconds.
  constexpr int kRetireAfterMs = 5'000;
  self.tid.store(static_cast<pid_t>(::gettid()));
  for (;;) {
    idlePollers_.fetch_add(1);
    // The last poller waits without a time limit, so an idle server does not wake.
    int n = epoll_wait(epfd_.Get(), evs, kBatch, pollerCount_.load() > 1 ? kRetireAfterMs : -1);
    bool lastIdle = idlePollers_.fetch_sub(1) == 1;
    if (stopping_.load()) return;
    if (n == 0 && retirePoller(self)) return;
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i)
      if (evs[i].data.ptr == nullptr) return;  // the stop signal
    if (lastIdle) growPollers();
    if (n > 1) {
      std::lock_guard pl(self.mu);
      for (int i = 1; i < n; ++i) self.pending.push_back(static_cast<Conn*>(evs[i].data.ptr));
    }
    Conn* conn = static_cast<Conn*>(evs[0].data.ptr);
    while (conn != nullptr) {
      self.busySince.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
      if (monitorAsleep_.load()) (void)monitorWake_.TrySend(1);
      drive(*conn);
      self.busySince.store(0);
      conn = nullptr;
      if (n > 1) {
        std::lock_guard pl(self.mu);
        if (!self.pending.empty()) {
          conn = self.pending.front();
          self.pending.pop_front();
        }
      }
    }
  }
}

void HttpServer::arm(Conn& c, bool ready) {
  epoll_event ev{};
  // Writable is true at once for a connection with room to send: a way to have a poller take it now.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (ready ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  // Registered under the connection's lock, which the next poller takes first: whatever it does with
  // the descriptor (close it, say) comes after this call. Nothing here touches the connection after.
  std::lock_guard cl(c.mu);
  c.armed = true;
  c.answering = false;  // idle and armed from here: evictable the usual way, with no moment between
  epoll_ctl(epfd_.Get(), EPOLL_CTL_MOD, c.fd.Get(), &ev);
}

void HttpServer::closeConn(Conn& c) {
  std::shared_ptr<Conn> keep;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c.id);
    if (it != conns_.end()) {
      keep = it->second;
      conns_.erase(it);
    }
  }
  {
    std::lock_guard cl(c.mu);
    watcher_->Forget(c.fd.Get());
    c.fd.Reset();  // also leaves the poller set
    c.onGone = nullptr;
  }
  c.end();
  live_.Done();
}

// Ends a connection after an answer that did not leave it reusable. When the client may still be sending
// the request the answer refused (a body over the limit, say), the sending side is shut so the answer
// and the end of it reach the client, and what it sends meanwhile is dropped until it closes too.
void HttpServer::closeGracefully(Conn& c) {
  bool peerGone;
  {
    std::lock_guard cl(c.mu);
    peerGone = c.peerGone;
  }
  if (peerGone || !c.io.unreadBody()) return closeConn(c);
  ::shutdown(c.fd.Get(), SHUT_WR);
  c.phase = Conn::Phase::kDrain;
  c.drained = c.io.buf_.size();
  c.io.buf_.consume(c.io.buf_.size());
  c.deadline.store((Clock::now() + readLimit_).time_since_epoch().count());
  arm(c);
}

void HttpServer::drive(Conn& c) {
  {
    std::lock_guard cl(c.mu);
    c.armed = false;
  }
  auto setDeadline = [&](Clock::time_point at) { c.deadline.store(at.time_since_epoch().count()); };
  auto deadline = [&] { return Clock::time_point(std::chrono::nanoseconds(c.deadline.load())); };
  ConnIO& io = c.io;
  for (;;) {
    auto got = io.readNow();
    bool ended = got.eof || got.error;
    auto late = [&] { return deadline() <= Clock::now(); };

    if (c.phase == Conn::Phase::kDrain) {
      c.drained += io.buf_.size();
      io.buf_.consume(io.buf_.size());
      if (ended || late() || c.drained > kDrainLimit) return closeConn(c);
      return arm(c);
    }

    if (c.phase == Conn::Phase::kIdle) {
      if (io.buf_.size() == 0) {
        if (ended || late()) return closeConn(c);
        c.idle.store(true);
        // Idle connections are closed once shutdown has begun.
        if (shuttingDown_.load()) return closeConn(c);
        return arm(c);
      }
      c.idle.store(false);
      if (!c.first) setDeadline(Clock::now() + readLimit_);
      c.phase = Conn::Phase::kHeader;
      io.startRequest();
    }

    if (c.phase == Conn::Phase::kHeader) {
      int badStatus = 0;
      auto r = io.parseHeader(&badStatus);
      if (r == ConnIO::Parse::kBad) {
        ServerResponse w;
        w.Error(badStatus, badStatus == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
        io.failBody("malformed request");
        io.writeAll(serializeResponse(w, true));
        return closeGracefully(c);
      }
      if (r == ConnIO::Parse::kMore) {
        // A request cut short, or one that did not arrive in time, gets no answer.
        if (ended || late()) return closeConn(c);
        return arm(c);
      }
      c.phase = Conn::Phase::kBody;
      if (io.hasBody() && !io.parser_->is_done() && io.expectsContinue() &&
          !io.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return closeConn(c);
    }

    if (c.phase == Conn::Phase::kBody) {
      auto r = io.parseBody(bodyLimit_);
      if (r == ConnIO::Parse::kMore) {
        if (got.error) io.failBody("connection reset");
        else if (got.eof) io.failBody("unexpected EOF");
        else if (late()) io.failBody("i/o timeout", base::Code::kTimeout);
        else return arm(c);
      }
      switch (serveRequest(c)) {
        case Served::kParked: return;
        case Served::kClose: return closeGracefully(c);
        case Served::kKeep:
          if (!backToIdle(c)) return;
          break;  // a pipelined request is in the buffer
      }
    }
  }
}

// After an answer on a connection that carries on. False once the connection is back in the poller set
// (or closed); true when the next request has already arrived and is in the buffer.
bool HttpServer::backToIdle(Conn& c) {
  c.phase = Conn::Phase::kIdle;
  c.first = false;
  c.deadline.store((Clock::now() + readLimit_).time_since_epoch().count());
  if (c.io.buf_.size() > 0) {
    std::lock_guard cl(c.mu);
    c.answering = false;  // a request again, not one waiting
    return true;
  }
  bool rearm = false;
  if (c.rearm.load()) {
    // The hang-up watch is one-shot; renew it if it fired on pipelined data.
    std::lock_guard cl(c.mu);
    rearm = c.rearm.exchange(false) && !c.peerGone;
  }
  if (rearm) watcher_->Watch(c.fd.Get(), c.id, true);
  // Back to the poller set without another read: a client rarely has sent its next request already,
  // and the set reports at once whatever has arrived, the end of the connection included.
  c.idle.store(true);
  if (shuttingDown_.load()) {
    closeConn(c);
    return false;
  }
  arm(c);
  return false;
}

HttpServer::Served HttpServer::serveRequest(Conn& c) {
  ConnIO& io = c.io;
  const auto& head = io.parser_->get();
  ServerRequest req;
  req.Method.assign(head.method_string().data(), head.method_string().size());
  std::string_view target(head.target().data(), head.target().size());
  // An absolute-form target ("http://host/path") names the path after its authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  req.Path.assign(target.substr(0, target.find('?')));
  req.Body = &io;
  req.Context = c.ctx;
  c.deferred = false;
  req.Defer = [this, &c](std::function<void()> onGone) -> std::optional<Responder> {
    std::shared_ptr<Conn> self;
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(c.id); it != conns_.end()) self = it->second;
    }
    {
      std::lock_guard cl(c.mu);
      if (c.peerGone || !self) return std::nullopt;
      c.onGone = std::move(onGone);
    }
    c.deferred = true;
    return Responder([this, self](const ServerResponse& w) { finishDeferred(self, w); });
  };

  ServerResponse w;
  handler_(w, req);

  if (c.deferred) {
    // The answer may already be there, given from another thread before this one let go.
    std::optional<ServerResponse> early;
    {
      std::lock_guard cl(c.mu);
      early.swap(c.early);
      c.parked = !early;
      if (early) c.onGone = nullptr;
    }
    if (!early) return Served::kParked;
    w = std::move(*early);
  }
  return respond(c, w, false) ? Served::kKeep : Served::kClose;
}

// Writes the answer; true when the connection can carry another request.
bool HttpServer::respond(Conn& c, const ServerResponse& w, bool deferred) {
  // A parked connection is not read, so anything the client pipelined behind the deferred request is not
  // in the poller's view; such a connection ends after its answer rather than hand the bytes over.
  bool keep = c.io.reusable() && !w.Close && !shuttingDown_.load();
  if (keep) {
    std::lock_guard cl(c.mu);
    c.answering = true;
  }
  // A deferred answer is written by whoever finished it, which must not be held up by one client: an
  // answer a parked connection's socket cannot take at once (a client that never reads) ends it.
  return c.io.writeAll(serializeResponse(w, !keep), !deferred) && keep;
}

void HttpServer::finishDeferred(const std::shared_ptr<Conn>& conn, const ServerResponse& w) {
  Conn& c = *conn;
  {
    std::lock_guard cl(c.mu);
    if (!c.parked) {
      // The handler has not returned yet: its poller writes the answer.
      c.early = w;
      return;
    }
    c.parked = false;
    c.onGone = nullptr;
  }
  // Nobody else holds the connection now: it is in neither poller set nor a poller.
  if (!respond(c, w, true)) return closeGracefully(c);
  // A request the client pipelined behind the deferred one is in the buffer, where the poller set cannot
  // see it: the connection goes back marked ready at once, for a poller to serve it.
  if (backToIdle(c)) arm(c, true);
}

void HttpServer::onPeerGone(std::uint64_t id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = it->second;
  }
  std::function<void()> onGone;
  {
    std::lock_guard cl(c->mu);
    if (!c->fd.Valid()) return;
    char byte;
    ssize_t n = ::recv(c->fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data still queued means the client pipelined another request before closing; that request
    // is served, and its end is seen when it is read.
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      c->rearm = true;
      return;
    }
    c->peerGone = true;
    onGone = std::exchange(c->onGone, nullptr);
  }
  c->end();
  if (onGone) onGone();
}

// Resolves the host and listens on each of its loopback addresses. *port is the port of the first.
base::Result<std::vector<base::Fd>> HttpServer::openListeners(std::uint16_t* port) {
  // The host is looked up as the HTTP client does: no name-service module of the C library is loaded.
  auto addresses = ResolveHost(base::Background(), host_);
  if (!addresses) return base::Fail(fmt::format("listen tcp {}:{}: {}", host_, port_, addresses.error().Text()));
  std::vector<sockaddr_storage> found;
  for (const auto& text : *addresses) {
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
    } else {
      continue;
    }
    found.push_back(ss);
  }

  std::vector<base::Fd> fds;
  *port = static_cast<std::uint16_t>(port_);
  for (auto& ss : found) {
    auto* addr = reinterpret_cast<sockaddr*>(&ss);
    const int family = ss.ss_family;
    const socklen_t addrLen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Alerts stay on this machine: an address "localhost" should not have is never listened on.
    if (!isLoopback(addr)) continue;
    setPort(addr, *port);
    std::string where = addrText(addr, *port);
    base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
      if (!fds.empty() && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) continue;
      return base::Fail(base::Error::FromErrno(fmt::format("listen tcp {}: socket", where), errno));
    }
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.Get(), addr, addrLen) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
      int e = errno;
      // A second loopback family that this host lacks (IPv6 turned off) is no reason to fail.
      if (!fds.empty() && (e == EADDRNOTAVAIL || e == EAFNOSUPPORT)) continue;
      return base::Fail(base::Error::FromErrno(fmt::format("listen tcp {}: bind", where), e));
    }
    if (fds.empty()) *port = localPort(fd.Get());
    fds.push_back(std::move(fd));
  }
  if (fds.empty()) return base::Fail(fmt::format("listen tcp {}:{}: no loopback address", host_, port_));
  return fds;
}

// Sets up the poller set, the hang-up watcher, the first poller and the monitor.
base::Result<> HttpServer::startServing(std::vector<base::Fd> listeners, std::uint16_t port) {
  auto watcher = Watcher::Make([this](std::uint64_t id) { onPeerGone(id); });
  if (!watcher) return base::Fail(watcher.error());
  base::Fd epfd(epoll_create1(EPOLL_CLOEXEC));
  if (!epfd.Valid()) return base::Fail(base::Error::FromErrno("epoll", errno));
  base::Fd stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd.Valid()) return base::Fail(base::Error::FromErrno("eventfd", errno));
  epoll_event stopEv{};
  stopEv.events = EPOLLIN;  // level-triggered: wakes every poller
  stopEv.data.ptr = nullptr;
  epoll_ctl(epfd.Get(), EPOLL_CTL_ADD, stopFd.Get(), &stopEv);
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_.load()) return base::Fail(serverClosed());
    listeners_ = std::move(listeners);
    boundPort_ = port;
    watcher_ = std::move(*watcher);
    epfd_ = std::move(epfd);
    stopFd_ = std::move(stopFd);
    startPoller();
  }
  monitor_ = base::Go("proxy-monitor", [this] { monitorLoop(); });
  return {};
}

base::Result<> HttpServer::ListenAndServe() {
  if (!wakeFd_.Valid()) return base::Fail(base::Error::FromErrno("eventfd", EMFILE));
  if (shuttingDown_.load()) return base::Fail(serverClosed());
  if (port_ < 0 || port_ > 65535) return base::Fail(fmt::format("listen tcp: invalid port {}", port_));
  std::uint16_t port = 0;
  auto listeners = openListeners(&port);
  if (!listeners) return base::Fail(listeners.error());
  if (auto started = startServing(std::move(*listeners), port); !started) return started;
  return acceptLoop();
}

// Accepts until shutdown. Returns serverClosed() then, or the error that stopped accepting.
base::Result<> HttpServer::acceptLoop() {
  std::vector<pollfd> pfds;
  {
    std::lock_guard lock(mu_);
    for (const base::Fd& fd : listeners_) pfds.push_back({fd.Get(), POLLIN, 0});
  }
  pfds.push_back({wakeFd_.Get(), POLLIN, 0});
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int r = ::poll(pfds.data(), pfds.size(), -1);
    if (r < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno("poll", errno));
    if (shuttingDown_.load()) {
      std::lock_guard lock(mu_);
      listeners_.clear();
      return base::Fail(serverClosed());
    }
    for (size_t i = 0; i + 1 < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      base::Error err("");
      if (!acceptReady(pfds[i].fd, backoff, &err)) return base::Fail(err);
    }
  }
}

bool HttpServer::acceptReady(int listener, std::chrono::milliseconds& backoff, base::Error* err) {
  for (;;) {
    base::Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: wait a little, as long as shutdown does not come.
        base::Logf("http: Accept error: {}; retrying in {}ms", std::strerror(errno), backoff.count());
        pollfd w{wakeFd_.Get(), POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(backoff.count()));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        return true;
      }
      *err = base::Error::FromErrno("accept", errno);
      return false;
    }
    backoff = std::chrono::milliseconds(5);
    if (acceptFilter_ && !acceptFilter_(fd.Get())) continue;  // closed unread
    admit(std::move(fd));
  }
}

// Shuts one idle connection in the poller set; its poller sees the end and closes it. With none, one whose
// answer is going out has its reading side shut: the answer is still written whole, and the poller that
// takes the connection back sees the end and closes it. Caller holds mu_.
bool HttpServer::evictIdleLocked() {
  Conn* answering = nullptr;
  for (auto& [id, c] : conns_) {
    std::lock_guard cl(c->mu);
    if (c->evicted || !c->fd.Valid()) continue;
    if (c->answering) {
      if (!answering) answering = c.get();
      continue;
    }
    if (!c->idle.load() || !c->armed) continue;
    c->evicted = true;
    ::shutdown(c->fd.Get(), SHUT_RDWR);
    return true;
  }
  if (!answering) return false;
  // Its descriptor is still open: closing a connection takes mu_, which the caller holds. Should its
  // holder have put it back in the poller set meanwhile, the poller sees the end all the same.
  std::lock_guard cl(answering->mu);
  answering->evicted = true;
  ::shutdown(answering->fd.Get(), SHUT_RD);
  return true;
}

// Registers a new connection with the watcher and the poller set, unless the server is full or closing.
void HttpServer::admit(base::Fd fd) {
  int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int raw = fd.Get();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // At the cap, a connection that waits for its next request (or has sent nothing yet) makes room: it
    // is closed, as a server may close an idle connection. With none such, the new one is closed at once
    // rather than queued, and the requests in progress stay served.
    if (shuttingDown_.load() || (conns_.size() >= maxConns_ && !evictIdleLocked())) return;
    conn = std::make_shared<Conn>(std::move(fd));
    conn->id = ++nextId_;
    conn->deadline.store((Clock::now() + readLimit_).time_since_epoch().count());
    conn->armed = true;
    conns_[conn->id] = conn;
    live_.Add();
  }
  if (monitorAsleep_.load()) (void)monitorWake_.TrySend(1);
  watcher_->Watch(raw, conn->id, false);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = conn.get();
  std::lock_guard cl(conn->mu);  // see arm()
  epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, raw, &ev);
}

}  // namespace orv::net
