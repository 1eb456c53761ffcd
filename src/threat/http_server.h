#pragma once

// A small HTTP/1.1 server for the proxy: loopback listeners only, one handler, a time limit on reading
// each whole request, and a graceful shutdown.
//
// Threading: one thread per connection, which reads a request, runs the handler and writes the answer,
// then waits for the next request on the same connection. Falco keeps one connection alive and posts
// alerts one after another, so the common path has no hand-over between threads at all (lowest latency),
// and a handler that blocks -- in an EventSender held back by a full queue -- holds only its own
// connection, never the others. Idle connections are cut after the read limit, which bounds how many
// threads idle clients can keep. One more thread watches every connection for the peer going away and
// cancels the context of the request in progress, so a blocked handler gives up when Falco disconnects.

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

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/task.h"
#include "base/wait_group.h"

namespace orv::threat {

// Reads the rest of a request's body. Implemented by the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, failing when it exceeds limit bytes, the read limit passes, or the connection fails.
  virtual base::Result<std::string> ReadAll(std::uint64_t limit) = 0;
};

struct HttpRequest {
  std::string Method;
  std::string Path;          // the target without its query
  base::Context Context = base::Background();  // ends when the client disconnects
  BodyReader* Body = nullptr;
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType;  // none when empty
  std::string Body;

  // A plain-text error answer: the message and a line end.
  void Error(int status, std::string_view message);
};

using HttpHandler = std::function<void(HttpResponse&, HttpRequest&)>;

class HttpServer {
 public:
  // Nothing is opened until ListenAndServe.
  HttpServer(std::string host, std::int64_t port, HttpHandler handler, std::chrono::nanoseconds readLimit);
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
  class Watcher;

  void serveConn(std::shared_ptr<Conn> conn);
  void wakeAcceptor();
  void reapFinished();

  const std::string host_;
  const std::int64_t port_;
  const HttpHandler handler_;
  const std::chrono::nanoseconds readLimit_;
  int wakeFd_ = -1;  // eventfd that wakes the acceptor on shutdown

  std::atomic<bool> shuttingDown_{false};
  mutable std::mutex mu_;  // guards the fields below; taken before a Conn's own mutex
  std::vector<int> listeners_;
  std::uint16_t boundPort_ = 0;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::uint64_t, base::Task> tasks_;
  std::vector<base::Task> finished_;

  base::WaitGroup live_;              // connections not yet closed
  std::unique_ptr<Watcher> watcher_;  // last but tasks: outlives the connections it watches
};

}  // namespace orv::threat
