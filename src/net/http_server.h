#pragma once

// A small HTTP/1.1 server for the proxy: loopback listeners only, one handler, a time limit on reading
// each whole request, and a graceful shutdown.
//
// Threading: poller threads wait on one epoll set in which every connection is registered one-shot, so
// exactly one poller holds a connection at a time. The poller that holds it reads what has arrived, and
// once a request is complete runs the handler and writes the answer on the same thread: no hand-over
// between threads on the way of an alert, and few threads to schedule however many connections there
// are. One poller starts with the server; another starts whenever a poller takes work while none is left
// waiting, up to one per processor (two to eight); one that waits a minute without work ends, down to
// one. A poller takes up to four ready connections per wait and serves them in turn. A handler may block
// -- in an EventSender held back by a full queue -- and then keeps its poller; a monitor task notices
// pollers held longer than 20 ms, hands the connections they have not begun back to the set, and starts
// more pollers, so other connections are always served. Idle connections cost no thread; the monitor
// also cuts connections that overrun the read limit. One more thread watches every connection for the
// peer going away and cancels its context, so a blocked handler gives up when Falco disconnects.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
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

struct ServerRequest {
  std::string Method;
  std::string Path;          // the target without its query
  base::Context Context = base::Background();  // ends when the client disconnects
  BodyReader* Body = nullptr;
};

struct ServerResponse {
  int Status = 200;
  std::string ContentType;  // none when empty
  std::string Body;

  // A plain-text error answer: the message and a line end.
  void Error(int status, std::string_view message);
};

using ServerHandler = std::function<void(ServerResponse&, ServerRequest&)>;

class HttpServer {
 public:
  // Nothing is opened until ListenAndServe.
  // Bodies are read before the handler runs, up to bodyLimit bytes; a longer one fails BodyReader::ReadAll.
  HttpServer(std::string host, std::int64_t port, ServerHandler handler, std::chrono::nanoseconds readLimit,
             std::uint64_t bodyLimit = 10 * 1024 * 1024);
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

 private:
  struct Conn;
  struct Poller;
  class Watcher;

  void startPoller();
  void growPollers();
  bool retirePoller(Poller& self);
  void pollLoop(Poller& self);
  void monitorLoop();
  void drive(Conn& c);
  bool serveRequest(Conn& c);
  void arm(Conn& c);
  void closeConn(Conn& c);
  void wakeAcceptor();

  static constexpr size_t kMaxPollers = 4096;

  const std::string host_;
  const std::int64_t port_;
  const ServerHandler handler_;
  const std::chrono::nanoseconds readLimit_;
  const std::uint64_t bodyLimit_;
  unsigned basePollers_ = 2;
  int batch_ = 4;                         // connections one poller takes per wait
  std::atomic<unsigned> pollerCount_{0};  // pollers not retired; changed under mu_, read without it
  std::atomic<int> idlePollers_{0};       // pollers waiting in epoll_wait
  int wakeFd_ = -1;  // eventfd that wakes the acceptor on shutdown
  int epfd_ = -1;    // the poller set: every connection waiting for bytes, one-shot
  int stopFd_ = -1;  // in the poller set; written once to stop every poller

  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards the fields below; taken before a Conn's own mutex
  std::vector<int> listeners_;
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
