#pragma once

// The agent's local receiver for Falco's alerts: Falco posts each alert as JSON to "/detection" on a
// loopback port; the proxy strips the agent's "orvane:" routing tags and hands the alert to every route
// whose tag it carried.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/task.h"
#include "base/waitable.h"
#include "intake/refusal_log.h"
#include "intake/sender.h"
#include "net/http_server.h"

namespace orv::net {
class SockDiag;
}  // namespace orv::net

namespace orv::intake {

// The typed view of one alert. Member names match regardless of letter case.
struct FalcoPayload {
  std::string Rule;                     // "rule"
  std::vector<std::string> Tags;        // "tags", in the order sent
  boost::json::object OutputFields;     // "output_fields"
};

struct Route {
  std::string Tag;                                        // taken when an alert's tags contain exactly this
  std::shared_ptr<EventSender> Client;                    // the route's sink
  std::function<bool()> IsEnabled;                        // absent: always enabled
  std::function<bool(const FalcoPayload&)> ShouldSkip;    // absent: nothing skipped
};

inline constexpr std::string_view kDetectionPath = "/detection";
inline constexpr std::uint64_t kMaxEventBody = 10 * 1024 * 1024;
// Alerts that wait for a sender with a full queue. They hold no thread: one task feeds them to the senders
// in arrival order. An alert beyond either bound is answered 503 at once, so a flood of posts costs a
// bounded amount of memory and the intake keeps answering.
inline constexpr size_t kMaxWaitingAlerts = 256;
inline constexpr std::uint64_t kMaxWaitingBytes = 32 * 1024 * 1024;
// Connections the intake holds at once; more are closed at once, unread.
inline constexpr size_t kMaxConnections = 512;

class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Serves "/detection" on "localhost:" and the port, loopback only, until ctx ends or serving fails.
  // Blocks. A serving failure (port taken, ...) is returned at once and the senders stay open. After ctx
  // ends it shuts the server down (at most 5 s), waits up to 10 s for running handlers, then closes each
  // distinct sender once with a 10-second limit, and returns those errors joined. Call once.
  //
  // Only root may post: a connection whose peer socket another user owns is closed before anything is
  // read from it (the kernel's socket diagnostics name the owner). Where the kernel cannot be asked, that
  // is logged once and every connection is served.
  base::Result<> Start(const base::Context& ctx);

  // The handler of "/detection"; the server calls it on the request's connection thread. Public so the
  // server's tests and the fuzz targets can drive it without sockets.
  void handleRequest(net::ServerResponse& w, net::ServerRequest& r);

 private:
  friend std::unique_ptr<Proxy> NewProxy(std::int64_t listenPort, std::vector<Route> routes);
  Proxy(std::int64_t listenPort, std::vector<Route> routes);

  // An alert that waits for room in a sender: the routes it has still to reach, and its deferred answer.
  struct Waiting {
    std::uint64_t id = 0;
    base::Context ctx = base::Background();  // the request's: ends when its client disconnects
    std::string event;
    std::vector<const Route*> routes;
    net::Responder responder{nullptr};
  };
  // Sends the forwarded alert to its routes, answering through w, or parks it when a sender cannot take it
  // at once. True when parked: the waiting room answers it and ends its handler.
  bool deliver(net::ServerResponse& w, net::ServerRequest& r, std::string event, std::vector<const Route*> routes);
  // Waits in the senders of routes[from, to) in turn; a refusal is logged and sets refused.
  void sendWaiting(const base::Context& ctx, std::string& event, const std::vector<const Route*>& routes,
                   size_t from, bool& refused, size_t to = SIZE_MAX);
  void feedWaiting();       // the waiting room's task
  void leftWaiting(std::uint64_t id);  // a waiting alert's client disconnected
  void answerWaiting(Waiting& w, bool refused);
  void forgetWaitingLocked(const Waiting& w, size_t from, size_t to);
  bool admitPeer(int fd);

  std::int64_t listenPort_;
  std::unique_ptr<net::HttpServer> server_;  // created by Start; joined and dropped with the proxy
  const std::vector<Route> routes_;     // read-only after construction

  std::unique_ptr<net::SockDiag> diag_;  // acceptor thread only; null when the kernel cannot be asked
  RefusalLog refusals_;

  std::mutex waitingMu_;  // guards the fields below
  std::deque<Waiting> waiting_;
  std::uint64_t waitingBytes_ = 0;
  std::uint64_t nextWaiting_ = 0;
  // Per sender, the waiting alerts that have still to reach it: a new alert for a sender others wait
  // for joins them rather than overtake them.
  std::map<const EventSender*, size_t> waitingFor_;
  bool waitingStopped_ = false;     // no alert waits any more; what still waits is refused
  base::CancelFunc waitingCancel_;  // ends the feeder's current wait
  base::Chan<int> waitingWake_{1};
  base::Task feeder_;
  // Calls of handleRequest in progress: a wait counter, ready at zero. Every handler raises and lowers it,
  // so it is an atomic that announces zero only once Start waits on it, not a lock all handlers share.
  class InFlight : public base::Waitable {
   public:
    void Add() { count_.fetch_add(1); }
    void Done() {
      if (count_.fetch_sub(1) == 1 && watched_.load()) Notify();
    }
    // Called before waiting, so that every later return to zero wakes the waiter.
    void Watch() { watched_.store(true); }
    bool Ready() const override { return count_.load() == 0; }

   private:
    std::atomic<std::int64_t> count_{0};
    std::atomic<bool> watched_{false};
  };
  InFlight inFlight_;
};

// Validates nothing and starts nothing. The senders must outlive the proxy's Start.
std::unique_ptr<Proxy> NewProxy(std::int64_t listenPort, std::vector<Route> routes);

// Decodes an alert. On failure logs "proxy: failed to unmarshal Falco event: ..." and sets failed.
FalcoPayload parseEvent(std::string_view body, bool& failed);

// The forwarded form of an alert: the body unchanged when it has no "tags" member (any letter case);
// otherwise the object with members sorted, values compact and the tags without routing tags.
base::Result<std::string> stripOrvaneTags(std::string_view body);

// True when at least one tag begins with "orvane:".
bool hasOrvaneTag(const std::vector<std::string>& tags);

}  // namespace orv::intake
