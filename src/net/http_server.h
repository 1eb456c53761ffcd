#pragma once

// A small HTTP/1.1 server for the proxy: loopback listeners only, one handler, a time limit on reading
// each whole request, and a graceful shutdown.
//
// Threading: poller threads wait on one epoll set in which every connection is registered one-shot, so
// exactly one poller holds a connection at a time. The poller that holds it reads what has arrived, and
// once a request is complete runs the handler and writes the answer on the same thread: no hand-over
// between threads on the way of an alert, and few threads to schedule however many connections there
// are. One poller starts with the server; another starts whenever a poller takes work while none is left
// waiting, up to one per processor (two to eight); one that waits five seconds without work ends, down to
// one. A poller takes up to four ready connections per wait and serves them in turn.
//
// A handler that must wait (an EventSender held back by a full queue) does not keep its thread: it
// defers its answer (ServerRequest::Defer), the connection is parked without a thread, and whoever holds
// the Responder answers later. A handler that is merely slow keeps its poller; a monitor task notices
// pollers held longer than 20 ms, hands the connections they have not begun back to the set, and starts
// more pollers, at most kMaxPollers in all. Idle connections cost no thread; the monitor also cuts
// connections that overrun the read limit. One more thread watches every connection for the peer going
// away and cancels its context, so a waiting handler gives up when Falco disconnects.
//
// Bounds: at most ServerOptions::MaxConnections connections at once. One accepted beyond that takes the
// place of a connection that waits for its next request (or has sent nothing), which is closed; one whose
// answer is being written counts as waiting, and is closed after the answer. With none such the new one
// is closed at once, unread. An AcceptFilter can refuse a connection the same way before any byte is read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/fd.h"
#include "base/task.h"
#include "base/wait_group.h"

namespace orv::net {

// Reads the rest of a request's body. Implemented by the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, failing when it exceeds limit bytes, the read limit passes, or the connection fails.
  virtual base::Result<std::string> ReadAll(std::uint64_t limit) = 0;
};

struct ServerResponse {
  int Status = 200;
  std::string ContentType;  // none when empty
  std::string Body;
  bool Close = false;       // end the connection after this answer

  // A plain-text error answer: the message and a line end.
  void Error(int status, std::string_view message);
};

// The answer to a deferred request. Move-only; Finish once, from any thread, before the server is
// destroyed.
class Responder {
 public:
  explicit Responder(std::function<void(const ServerResponse&)> finish) : finish_(std::move(finish)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  // Writes the answer; the connection then carries the next request or is closed.
  void Finish(const ServerResponse& w) {
    if (auto f = std::exchange(finish_, nullptr)) f(w);
  }

 private:
  std::function<void(const ServerResponse&)> finish_;
};

struct ServerRequest {
  std::string Method;
  std::string Path;          // the target without its query
  base::Context Context = base::Background();  // ends when the client disconnects
  BodyReader* Body = nullptr;
  // Set by the server (empty when a request is made by hand): the handler answers later, through the
  // Responder, and the ServerResponse it was given is ignored. The connection is parked meanwhile: no
  // thread, no reads, no read limit. onGone runs once, on a server thread and after Context has ended, if
  // the client disconnects before Finish; Finish is still owed. nullopt when the client has already gone:
  // answer through the ServerResponse then.
  std::function<std::optional<Responder>(std::function<void()> onGone)> Defer;
};

using ServerHandler = std::function<void(ServerResponse&, ServerRequest&)>;

struct ServerOptions {
  std::chrono::nanoseconds ReadLimit{0};  // for each whole request, headers and body
  // Bodies are read before the handler runs, up to this; a longer one fails BodyReader::ReadAll.
  std::uint64_t BodyLimit = 10 * 1024 * 1024;
  // Connections open at once. 512 keeps the server, with the rest of the process, under the usual soft
  // limit of 1024 descriptors a service starts with.
  size_t MaxConnections = 512;
  // Runs on the accepting thread for each new connection, before anything is read from it; false closes
  // it at once. Empty: every connection is kept.
  std::function<bool(int fd)> AcceptFilter = nullptr;
};

class HttpServer {
 public:
  // Nothing is opened until ListenAndServe.
  HttpServer(std::string host, std::int64_t port, ServerHandler handler, ServerOptions opts);
  // Cuts every connection, cancels the requests in progress and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on every loopback address the host resolves to and serves until Shutdown. Blocks. Returns an
  // error with Code::kClosed ("http: Server closed") after Shutdown, any other error when listening or
  // accepting fails.
  base::Result<> ListenAndServe();

  // Stops accepting, closes idle connections and waits until the active ones have answered and closed,
  // or until ctx ends (its error; those connections stay up). Any thread.
  base::Result<> Shutdown(const base::Context& ctx);

  // The port of the first listener once listening (for a port of 0); 0 before.
  std::uint16_t BoundPort() const;
  // Connections open now (parked ones included).
  size_t Connections() const;

  // Most poller threads at once, however many handlers are slow.
  static constexpr size_t kMaxPollers = 64;

 private:
  struct Conn;
  struct Poller;
  class Watcher;

  enum class Served { kKeep, kClose, kParked };

  // ListenAndServe, step by step.
  base::Result<std::vector<base::Fd>> openListeners(std::uint16_t* port);
  base::Result<> startServing(std::vector<base::Fd> listeners, std::uint16_t port);
  base::Result<> acceptLoop();
  // Accepts what is waiting on one listener; false when accepting failed for good (*err).
  bool acceptReady(int listener, std::chrono::milliseconds& backoff, base::Error* err);
  void admit(base::Fd fd);
  bool evictIdleLocked();
  void onPeerGone(std::uint64_t id);

  void startPoller();
  void growPollers();
  bool retirePoller(Poller& self);
  void pollLoop(Poller& self);
  void monitorLoop();
  void drive(Conn& c);
  Served serveRequest(Conn& c);
  bool respond(Conn& c, const ServerResponse& w, bool deferred);
  void finishDeferred(const std::shared_ptr<Conn>& c, const ServerResponse& w);
  bool backToIdle(Conn& c);
  void closeGracefully(Conn& c);
  void arm(Conn& c, bool ready = false);
  void closeConn(Conn& c);
  void wakeAcceptor();

  const std::string host_;
  const std::int64_t port_;
  const ServerHandler handler_;
  const std::chrono::nanoseconds readLimit_;
  const std::uint64_t bodyLimit_;
  const size_t maxConns_;
  const std::function<bool(int)> acceptFilter_;
  const unsigned basePollers_;
  std::atomic<unsigned> pollerCount_{0};  // pollers not retired; changed under mu_, read without it
  std::atomic<int> idlePollers_{0};       // pollers waiting in epoll_wait
  base::Fd wakeFd_;  // eventfd that wakes the acceptor on shutdown
  base::Fd epfd_;    // the poller set: every connection waiting for bytes, one-shot
  base::Fd stopFd_;  // in the poller set; written once to stop every poller

  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards the fields below; taken before a Conn's own mutex
  std::vector<base::Fd> listeners_;
  std::uint16_t boundPort_ = 0;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Poller>> pollers_;

  base::WaitGroup live_;  // connections not yet closed
  base::Event monitorStop_;
  // Wakes a monitor that sleeps for long (nothing running, no read limit near) when there is something
  // to watch again: a new connection, or a poller that took one.
  base::Chan<int> monitorWake_{1};
  std::atomic<bool> monitorAsleep_{false};
  std::unique_ptr<Watcher> watcher_;
  base::Task monitor_;
};

}  // namespace orv::net
