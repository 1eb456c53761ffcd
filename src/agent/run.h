#pragma once

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/task.h"
#include "intake/proxy.h"

#include <functional>
#include <sysexits.h>

namespace orv::agent {

// How long the orderly shutdown may take, counted from the stop request.
inline constexpr std::chrono::seconds kShutdownLimit{30};

// Exit statuses besides 0 (shutdown complete) and 1 (a fatal error, or an incomplete shutdown).
// kExitNoToken: started before a token was installed. Restarting cannot help until the operator runs
// orvane-install --token, so the unit names this status in RestartPreventExitStatus= (it is sysexits'
// EX_CONFIG). kExitUsage: arguments the agent does not take.
inline constexpr int kExitNoToken = EX_CONFIG;
inline constexpr int kExitUsage = 2;

// The agent's whole life: start-up, running until SIGTERM/SIGINT or a proxy failure, orderly shutdown.
// Returns 0 when the shutdown completed; fatal start-up errors and an incomplete shutdown end the process
// with status 1 from inside, a missing token with kExitNoToken. main must have blocked SIGTERM and SIGINT and called InitHttp first.
int run();

// Runs the proxy until it returns, hands its result to proxyResult (capacity 1, never blocks) and, on an
// error, logs it and cancels the root context so the whole agent shuts down. Proxy task only.
void runProxy(const base::Context& proxyCtx, intake::Proxy& proxy, const base::CancelFunc& cancelRoot,
              base::Chan<base::Result<>>& proxyResult);

// Stops in a fixed order, heartbeat, then Falco, then the proxy (which closes the batch client), and
// returns the proxy's result, or the shutdown context's error when that ends first. The shutdown task is
// left in `task`: after a time-out it keeps going, so the caller ends the process rather than join it,
// and everything the task touches must live until then.
base::Result<> shutdownRuntime(const base::Context& shutdownCtx, const base::Event& heartbeatDone,
                               const std::function<void()>& stopFalco, const base::CancelFunc& cancelProxy,
                               base::Chan<base::Result<>>& proxyResult, base::Task& task);

}  // namespace orv::agent
