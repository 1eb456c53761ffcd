#pragma once

// The agent's local receiver for Falco's alerts: Falco posts each alert as JSON to "/detection" on a
// loopback port; the proxy strips the agent's "orvane:" routing tags and hands the alert to every route
// whose tag it carried.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"
#include "intake/sender.h"

namespace orv::net {
class HttpServer;
struct ServerRequest;
struct ServerResponse;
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

class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Serves "/detection" on "localhost:" and the port, loopback only, until ctx ends or serving fails.
  // Blocks. A serving failure (port taken, ...) is returned at once and the senders stay open. After ctx
  // ends it shuts the server down (at most 5 s), waits up to 10 s for running handlers, then closes each
  // distinct sender once with a 10-second limit, and returns those errors joined. Call once.
  base::Result<> Start(const base::Context& ctx);

  // The handler of "/detection"; the server calls it on the request's connection thread. Public so the
  // server's tests and the fuzz targets can drive it without sockets.
  void handleRequest(net::ServerResponse& w, net::ServerRequest& r);

 private:
  friend std::unique_ptr<Proxy> NewProxy(std::int64_t listenPort, std::vector<Route> routes);
  Proxy(std::int64_t listenPort, std::vector<Route> routes);

  std::int64_t listenPort_;
  std::unique_ptr<net::HttpServer> server_;  // created by Start; joined and dropped with the proxy
  const std::vector<Route> routes_;     // read-only after construction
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
