#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "heartbeat/heartbeat.h"
#include "falco/exceptions.h"
#include "falco/manager.h"

namespace orv::agent {

inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// What the heartbeat task last applied to Falco. Owned by the heartbeat task alone, so it has no lock.
// The initial value matches what the run sequence leaves behind: Falco started with no rule enabled and
// only the built-in exception.
struct threatDetectionState {
  bool running = true;
  bool applied = true;
  std::vector<std::string> rules;
  std::vector<falco::ThreatDetectionException> exceptions;

  // Starts, stops or reconfigures Falco as the heartbeat's answer demands. A failed step leaves the state
  // so that the next heartbeat retries it. Blocks on the manager; heartbeat task only.
  base::Result<> apply(const base::Context& ctx, falco::FalcoManager& manager,
                       const heartbeat::ThreatDetectionHeartbeat& hb);
};

// One heartbeat exchange: the heartbeat client's Send bound to the URL, token and host name.
using SendFunc = std::function<base::Result<heartbeat::ThreatDetectionHeartbeat>(const base::Context&)>;

// Beats at once, then on every tick of interval, until root ends. Requests run under root; apply runs
// under managerCtx, so a start or update that has begun finishes even during shutdown. Beats never
// overlap; a tick that falls due during a beat is kept (only one), so a long beat is followed at once.
void runHeartbeat(const base::Context& root, const base::Context& managerCtx, falco::FalcoManager& manager,
                  const SendFunc& send, std::chrono::nanoseconds interval = kHeartbeatInterval,
                  const base::Clock& clock = base::RealClock());

}  // namespace orv::agent
