/*
 * Accepts loopback TCP connections and turns the bytes on each into handler calls and serialized
 * answers. ListenAndServe registers an accepted socket as a Conn and starts serveConn for it;
 * there a ConnIO parses the header, serves the handler as its body reader and writes the response.
 * Watcher reports hang-ups by connection id, and a callback then ends that Conn's context.
 * Shutdown and the destructor reach the running threads through shuttingDown_, a shutdown of their
 * sockets and the wake descriptor.
 */
#include "threat/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/logger.h"

namespace orv::threat {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Header bytes a request may carry, as common HTTP servers allow by default.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// Bounds one recv, not a request: fill is called again until the parser has what it needs.
constexpr size_t kReadChunk = 64 * 1024;

base::Error serverClosed() { return base::Error("http: Server closed", base::Code::kClosed); }

// The Date header value, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // The returned reference points at this thread's copy, which a call in a later second
  // overwrites.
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

// Puts head and body in one string, so a short answer can leave in a single send. Content-Length
// counts the bytes of Body, which tells the client where the answer ends on a connection that
// stays open.
std::string serializeResponse(const HttpResponse& w, bool close) {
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

// Text for error messages. IPv6 gets brackets so that its colons stay apart from the port's, as in
// [::1]:80. Anything but IPv4 is read as IPv6, so call it only with an address isLoopback has
// accepted.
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

// Asks the kernel which port a bound socket has, the only way to learn it after binding port 0.
// Returns 0 when the query fails.
std::uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

enum class ReadStatus { kOk, kEof, kTimeout, kError };

// The reading and writing side of one connection, owned by its thread.
class ConnIO : public BodyReader {
 public:
  // Borrows the descriptor; serveConn's cleanup closes it.
  explicit ConnIO(int fd) : fd_(fd) {}

  // Reads what is there into the buffer, waiting for data until deadline.
  ReadStatus fill(Clock::time_point deadline) {
    // prepare only reserves room; the bytes join the readable part with commit, so a failed or
    // interrupted recv leaves the buffer's contents as they were.
    auto space = buf_.prepare(kReadChunk);
    for (;;) {
      ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
        return ReadStatus::kOk;
      }
      if (n == 0) return ReadStatus::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::kError;
      // The socket is non-blocking and recv is tried first, so data that has already arrived costs
      // no poll.
      if (auto r = waitReadable(deadline); r != ReadStatus::kOk) return r;
    }
  }

  // kOk means that recv will not block, not that there is data: a peer's close or a reset also
  // wakes the poll and is reported by the recv that follows.
  ReadStatus waitReadable(Clock::time_point deadline) {
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return ReadStatus::kTimeout;
      // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the loop spin.
      // Capped to fit poll's int: with 150 s left it waits 60, 60 and 30 s, checking the deadline
      // in between.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
      if (r > 0) return ReadStatus::kOk;
      if (r < 0 && errno != EINTR) return ReadStatus::kError;
    }
  }

  // Writes everything; there is no time limit on writing. Fails when the connection does.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would by default end the process. send may take only part of the data, hence the
      // loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        // Although the wait has no limit, a shutdown of the socket by the server's destructor ends
        // it, because poll then reports POLLHUP.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Parses the next request's header from the buffer and the connection, until deadline.
  // kOk: header complete. Otherwise *badStatus is set when the client should get an answer.
  ReadStatus readHeader(Clock::time_point deadline, int* badStatus) {
    // A parser handles one message, so each request gets a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Without this, Beast's default limit would already reject a large Content-Length while
    // parsing the header. ReadAll sets the handler's own limit later.
    parser_->body_limit(boost::none);
    // Makes put stop after the header, so the body stays unparsed until the handler asks for it.
    parser_->eager(false);
    deadline_ = deadline;
    sent100_ = false;
    for (;;) {
      if (buf_.size() > 0) {
        boost::beast::error_code ec;
        size_t n = parser_->put(buf_.data(), ec);
        // Drops only what the parser took; what remains is body or a pipelined request. need_more
        // is no failure, it leads on to fill.
        buf_.consume(n);
        if (ec && ec != http::error::need_more) {
          *badStatus = ec == http::error::header_limit ? 431 : 400;
          return ReadStatus::kError;
        }
        if (parser_->is_header_done()) return ReadStatus::kOk;
      }
      // Leaves *badStatus alone: a client that went away or ran out of time gets no answer, just a
      // closed connection.
      if (auto r = fill(deadline); r != ReadStatus::kOk) return r;
    }
  }

  // Call after readHeader, once per request, since the body is moved out. It works against the
  // deadline set for the header: with a limit of 10 s and a header that took 4 s, 6 s are left for
  // the body. Each failure sets readFailed_, which makes reusable refuse the connection.
  base::Result<std::string> ReadAll(std::uint64_t limit) override {
    auto& p = *parser_;
    if (!p.is_done()) {
      // A declared length is judged before reading: 2000 bytes against a limit of 1000 fail here,
      // before the client is told to continue. A chunked body declares none and is caught by
      // body_limit during parsing.
      if (auto len = p.content_length(); len && *len > limit) {
        readFailed_ = true;
        return base::Fail("http: request body too large");
      }
      if (expectsContinue() && !sent100_) {
        sent100_ = true;
        if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
          readFailed_ = true;
          return base::Fail("failed to write 100 Continue");
        }
      }
      p.body_limit(limit);
      p.eager(true);
      for (;;) {
        // Buffered bytes come first, because the body often arrives together with the header and
        // waiting for more could then last until the deadline.
        if (buf_.size() > 0) {
          boost::beast::error_code ec;
          size_t n = p.put(buf_.data(), ec);
          buf_.consume(n);
          if (ec == http::error::body_limit) {
            readFailed_ = true;
            return base::Fail("http: request body too large");
          }
          if (ec && ec != http::error::need_more) {
            readFailed_ = true;
            return base::Fail("malformed request body: " + ec.message());
          }
          // Bytes after the end of the body stay in buf_ for the next readHeader.
          if (p.is_done()) break;
        }
        ReadStatus r = fill(deadline_);
        if (r == ReadStatus::kOk) continue;
        readFailed_ = true;
        if (r == ReadStatus::kTimeout) return base::Fail(base::Error("i/o timeout", base::Code::kTimeout));
        if (r == ReadStatus::kEof) return base::Fail("unexpected EOF");
        return base::Fail(base::Error::FromErrno("read", errno));
      }
    }
    return std::move(p.get().body());
  }

  // True only for HTTP/1.1 and later, as 1.0 has no interim answers. The header value is not
  // null-terminated, so its length is checked before the 12 characters are compared without regard
  // to case.
  bool expectsContinue() const {
    const auto& req = parser_->get();
    if (req.version() < 11) return false;
    auto it = req.find(http::field::expect);
    if (it == req.end()) return false;
    std::string_view v(it->value().data(), it->value().size());
    return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0;
  }

  // Whether the connection can carry another request after this one's answer.
  bool reusable() const {
    if (readFailed_ || !parser_->get().keep_alive()) return false;
    // A body nobody read would be taken for the next request.
    return parser_->is_done();
  }

  int fd_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point deadline_{};
  bool sent100_ = false;
  // Not reset between requests: once reading has failed, the position in the stream is unknown and
  // the connection must end.
  bool readFailed_ = false;
};

}  // namespace

void HttpResponse::Error(int status, std::string_view message) {
  Status = status;
  ContentType = "text/plain; charset=utf-8";
  Body.assign(message);
  Body.push_back('\n');
}

// Shared by the connection's thread, conns_ and, for a moment, the hang-up callback, so it can
// outlive its socket. serveConn then leaves fd at -1.
struct HttpServer::Conn {
  Conn() {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    end = cancel;
  }
  // Counts from 1; Watcher keeps 0 for its stop event.
  std::uint64_t id = 0;
  // The first request's time limit runs from here, so connecting and staying silent gains no extra
  // time.
  Clock::time_point accepted;
  // The context of every request on this connection: it ends when the peer goes away. Set before the
  // connection's thread starts; the cancel function may be called from any thread.
  base::Context ctx = base::Background();
  base::CancelFunc end;
  std::atomic<bool> idle{true};  // waiting for a request; paired with shuttingDown_ (both seq_cst)
  std::mutex mu;                 // guards the fields below
  int fd = -1;
  bool peerGone = false;
  bool rearm = false;  // the hang-up watch fired on pipelined data and must be renewed
};

// Tells the server when a connection's peer has shut down its side (FIN or reset), using one epoll set
// over every connection with one-shot registrations.
class HttpServer::Watcher {
 public:
  Watcher(int epfd, int stopFd, std::function<void(std::uint64_t)> onPeer)
      : epfd_(epfd), stopFd_(stopFd), onPeer_(std::move(onPeer)) {
    task_ = base::Go("proxy-hangups", [this] { run(); });
  }
  // The order matters: the thread is woken and joined before the descriptors close, else it could
  // wait on a closed or reused number.
  ~Watcher() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    task_.Join();
    ::close(epfd_);
    ::close(stopFd_);
  }
  static base::Result<std::unique_ptr<Watcher>> Make(std::function<void(std::uint64_t)> onPeer) {
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return base::Fail(base::Error::FromErrno("epoll_create1", errno));
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
      ::close(epfd);
      return base::Fail(base::Error::FromErrno("eventfd", errno));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epfd, EPOLL_CTL_ADD, stopFd, &ev);
    return std::make_unique<Watcher>(epfd, stopFd, std::move(onPeer));
  }
  // After one event the registration stays in the set but disabled, so renewing it takes MOD,
  // where ADD would fail with EEXIST.
  void Watch(int fd, std::uint64_t id, bool again) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(epfd_, again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  }
  void Forget(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

 private:
  void run() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        // Id 0 is the stop eventfd; leaving here ends the thread even if hang-ups are queued
        // behind it.
        if (events[i].data.u64 == 0) return;
        onPeer_(events[i].data.u64);
      }
    }
  }

  int epfd_;
  int stopFd_;
  std::function<void(std::uint64_t)> onPeer_;
  base::Task task_;
};

HttpServer::HttpServer(std::string host, std::int64_t port, HttpHandler handler,
                       std::chrono::nanoseconds readLimit)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)), readLimit_(readLimit) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Setting the flag first keeps new connections out. Sockets are then shut down to wake blocked
// reads and writes, and contexts are cancelled to release blocked handlers, so the joins below can
// finish.
HttpServer::~HttpServer() {
  std::vector<base::CancelFunc> cancels;
  shuttingDown_.store(true);
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      std::lock_guard cl(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      c->peerGone = true;
      cancels.push_back(c->end);
    }
  }
  // Run after the locks are released, so that code woken or called by a cancel can take them.
  for (auto& cancel : cancels) cancel();
  wakeAcceptor();
  // Tasks are taken out under mu_ but joined without it, because a connection's cleanup needs mu_
  // and would otherwise deadlock with the join. Repeats until both containers are empty.
  for (;;) {
    std::vector<base::Task> tasks;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : tasks_) tasks.push_back(std::move(t));
      tasks_.clear();
      for (auto& t : finished_) tasks.push_back(std::move(t));
      finished_.clear();
    }
    if (tasks.empty()) break;
    tasks.clear();  // joins
  }
  // Only now, since the connection threads just joined call watcher_->Forget on their way out.
  watcher_.reset();
  for (int fd : listeners_) ::close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::uint16_t HttpServer::BoundPort() const {
  std::lock_guard lock(mu_);
  return boundPort_;
}

// Nothing reads the counter back, so wakeFd_ stays readable and later polls on it return at once
// too.
void HttpServer::wakeAcceptor() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

base::Result<> HttpServer::Shutdown(const base::Context& ctx) {
  // Stored before idle is read, while serveConn stores idle before reading this flag. So either
  // the loop below sees an idle connection and shuts it down, or the thread sees the flag and ends
  // by itself.
  shuttingDown_.store(true);
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      if (!c->idle.load()) continue;
      std::lock_guard cl(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  wakeAcceptor();
  return live_.Wait(ctx);
}

void HttpServer::reapFinished() {
  // Declared outside the locked block, so the tasks are joined after mu_ is released.
  std::vector<base::Task> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  // Joining returns at once: these threads have left serveConn.
}

base::Result<> HttpServer::ListenAndServe() {
  if (wakeFd_ < 0) return base::Fail(base::Error::FromErrno("eventfd", EMFILE));
  if (shuttingDown_.load()) return base::Fail(serverClosed());
  if (port_ < 0 || port_ > 65535) return base::Fail(fmt::format("listen tcp: invalid port {}", port_));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port_);
  if (int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &res); rc != 0)
    return base::Fail(fmt::format("listen tcp {}:{}: lookup {}: {}", host_, port_, host_, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resGuard(res, freeaddrinfo);

  std::vector<int> fds;
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
  };
  std::uint16_t port = static_cast<std::uint16_t>(port_);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Alerts stay on this machine: an address "localhost" should not have is never listened on.
    if (!isLoopback(ai->ai_addr)) continue;
    setPort(ai->ai_addr, port);
    std::string where = addrText(ai->ai_addr, port);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      // Skipped only when another listener is already up; a failure on the first address is
      // returned.
      if (!fds.empty() && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) continue;
      int e = errno;
      closeAll();
      return base::Fail(base::Error::FromErrno(fmt::format("listen tcp {}: socket", where), e));
    }
    int one = 1;
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      int e = errno;
      ::close(fd);
      // A second loopback family that this host lacks (IPv6 turned off) is no reason to fail.
      if (!fds.empty() && (e == EADDRNOTAVAIL || e == EAFNOSUPPORT)) continue;
      closeAll();
      return base::Fail(base::Error::FromErrno(fmt::format("listen tcp {}: bind", where), e));
    }
    // With port_ 0 the kernel picks a port for the first listener, say 40123, and setPort gives
    // the same one to the addresses that follow.
    if (fds.empty()) port = localPort(fd);
    fds.push_back(fd);
  }
  if (fds.empty()) return base::Fail(fmt::format("listen tcp {}:{}: no loopback address", host_, port_));

  // Runs on the watcher's thread. The shared_ptr copy keeps the Conn alive once mu_ is released,
  // and an id no longer in conns_ belongs to a connection that has already finished.
  auto watcher = Watcher::Make([this](std::uint64_t id) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      c = it->second;
    }
    {
      std::lock_guard cl(c->mu);
      if (c->fd < 0) return;
      char byte;
      // Peeking leaves the byte for the connection's thread. A result of 0 is the peer's end of
      // stream.
      ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // Data still queued means the client pipelined another request before closing; that request
      // is served, and its end is seen when it is read.
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        c->rearm = true;
        return;
      }
      c->peerGone = true;
    }
    c->end();
  });
  if (!watcher) {
    closeAll();
    return base::Fail(watcher.error());
  }
  {
    std::lock_guard lock(mu_);
    // Checked again because a shutdown may have come during lookup and binding; the sockets are
    // not in listeners_ yet, so they are closed here.
    if (shuttingDown_.load()) {
      closeAll();
      return base::Fail(serverClosed());
    }
    listeners_ = fds;
    boundPort_ = port;
    watcher_ = std::move(*watcher);
  }

  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  // Last in the list, which is why the accept loop stops one entry early.
  pfds.push_back({wakeFd_, POLLIN, 0});
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int r = ::poll(pfds.data(), pfds.size(), -1);
    if (r < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno("poll", errno));
    if (shuttingDown_.load()) {
      std::lock_guard lock(mu_);
      for (int fd : listeners_) ::close(fd);
      listeners_.clear();
      return base::Fail(serverClosed());
    }
    for (size_t i = 0; i + 1 < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      // Takes all queued connections until accept reports EAGAIN. The backoff after a shortage
      // runs 5, 10, 20 up to 640 and then 1000 ms, and returns to 5 with the next accepted
      // connection.
      for (;;) {
        int cfd = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory for now: wait a little, as long as shutdown does not come.
            base::Logf("http: Accept error: {}; retrying in {}ms", std::strerror(errno), backoff.count());
            pollfd w{wakeFd_, POLLIN, 0};
            ::poll(&w, 1, static_cast<int>(backoff.count()));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            break;
          }
          return base::Fail(base::Error::FromErrno("accept", errno));
        }
        backoff = std::chrono::milliseconds(5);
        int one = 1;
        // Turns off Nagle's algorithm, so a small answer is not held back waiting for an
        // acknowledgement.
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Conn>();
        conn->fd = cfd;
        conn->accepted = Clock::now();
        // Held until the task is stored in tasks_. A connection that ends at once must wait for
        // mu_ in its cleanup, and so finds its entry there.
        std::lock_guard lock(mu_);
        if (shuttingDown_.load()) {
          ::close(cfd);
          break;
        }
        conn->id = ++nextId_;
        conns_[conn->id] = conn;
        // Counted before the thread starts, since its cleanup calls Done.
        live_.Add();
        try {
          tasks_[conn->id] = base::Go("proxy-conn", [this, conn] { serveConn(conn); });
        } catch (const std::exception& e) {
          // No thread for this connection: refuse it rather than fail the server.
          conns_.erase(conn->id);
          tasks_.erase(conn->id);
          ::close(cfd);
          live_.Done();
          base::Logf("http: cannot serve a connection: {}", e.what());
        }
      }
    }
    reapFinished();
  }
}

void HttpServer::serveConn(std::shared_ptr<Conn> conn) {
  int fd = conn->fd;
  watcher_->Watch(fd, conn->id, false);
  // Runs on every return. Forget comes before close, as the number may be reused at once for a new
  // connection; fd changes under conn->mu so that others never act on a reused number. The thread
  // cannot join itself, so it leaves its task in finished_. Done comes last: Shutdown must not
  // return while the socket is open.
  base::Defer cleanup{[&] {
    watcher_->Forget(fd);
    {
      std::lock_guard cl(conn->mu);
      ::close(conn->fd);
      conn->fd = -1;
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = tasks_.find(conn->id); it != tasks_.end()) {
        finished_.push_back(std::move(it->second));
        tasks_.erase(it);
      }
      conns_.erase(conn->id);
    }
    live_.Done();
  }};

  // Marks the connection idle or active; false once the server is shutting down, which ends it.
  auto setIdle = [&](bool idle) {
    conn->idle.store(idle);
    return !shuttingDown_.load();
  };

  ConnIO io(fd);
  for (bool first = true;; first = false) {
    Clock::time_point deadline;
    // Bytes left from the previous read are a pipelined request, so there is nothing to wait for.
    if (io.buf_.size() == 0) {
      // Waiting for the next request; idle connections are closed after the read limit.
      if (!setIdle(true)) return;
      Clock::time_point idleUntil = (first ? conn->accepted : Clock::now()) + readLimit_;
      ReadStatus r = io.waitReadable(idleUntil);
      if (!setIdle(false) || r != ReadStatus::kOk) return;
      // With a limit of 10 s, a first request whose first byte comes 6 s after accept has 4 s
      // left; a later one gets a full 10 s from its first byte.
      deadline = first ? idleUntil : Clock::now() + readLimit_;
    } else {
      if (!setIdle(false)) return;
      deadline = first ? conn->accepted + readLimit_ : Clock::now() + readLimit_;
    }

    int badStatus = 0;
    if (io.readHeader(deadline, &badStatus) != ReadStatus::kOk) {
      if (badStatus != 0) {
        HttpResponse w;
        w.Error(badStatus, badStatus == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
        io.writeAll(serializeResponse(w, true));
      }
      return;
    }

    const auto& head = io.parser_->get();
    HttpRequest req;
    req.Method.assign(head.method_string().data(), head.method_string().size());
    std::string_view target(head.target().data(), head.target().size());
    // An absolute-form target ("http://host/path") names the path after its authority.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    req.Path.assign(target.substr(0, target.find('?')));
    // Points at a local object, so the handler must not keep it after returning.
    req.Body = &io;

    req.Context = conn->ctx;

    HttpResponse w;
    handler_(w, req);

    // Decided before writing, so that the answer can announce the close to the client.
    bool keep = io.reusable() && !shuttingDown_.load();
    if (!io.writeAll(serializeResponse(w, !keep)) || !keep) return;
    bool rearm = false;
    {
      // The hang-up watch is one-shot; renew it if it fired on pipelined data.
      std::lock_guard cl(conn->mu);
      if (conn->peerGone) return;
      rearm = std::exchange(conn->rearm, false);
    }
    // If the peer has closed by now, epoll reports it again right away; without the renewal, later
    // requests on this connection would not be cancelled.
    if (rearm) watcher_->Watch(fd, conn->id, true);
  }
}

}  // namespace orv::threat
