#include "agent/detection.h"

#include <malloc.h>

#include "base/logger.h"
#include "base/select.h"
#include "base/timer.h"

namespace orv::agent {

base::Result<> threatDetectionState::apply(const base::Context& ctx, falco::FalcoManager& manager,
                                           const heartbeat::ThreatDetectionHeartbeat& hb) {
  if (!hb.Enabled) {
    if (running) {
      base::LogLine("Runtime detection disabled via heartbeat, stopping Falco");
      manager.Stop();
      running = false;
      applied = false;
    }
    return {};
  }

  const std::vector<std::string>& effRules = hb.Rules ? *hb.Rules : rules;
  const std::vector<falco::ThreatDetectionException>& effExceptions = hb.Exceptions ? *hb.Exceptions : exceptions;

  if (!running) {
    base::LogLine("Runtime detection enabled via heartbeat, starting Falco");
    if (auto r = manager.Start(ctx); !r) return base::Fail("failed to start Falco", r.error());
    running = true;
    // Start rewrote Falco's files to their start-up content, so the update below always follows.
    applied = false;
  }

  bool changed = !applied || effRules != rules || !falco::ExceptionsEqual(effExceptions, exceptions);
  if (!changed) return {};

  base::LogLine("Updating Falco threat detection config");
  // Copy before the call: effRules may refer to rules, which must stay as they were on failure.
  std::vector<std::string> newRules = effRules;
  std::vector<falco::ThreatDetectionException> newExceptions = effExceptions;
  if (auto r = manager.UpdateConfig(ctx, newRules, newExceptions); !r)
    return base::Fail("failed to update Falco config", r.error());
  rules = std::move(newRules);
  exceptions = std::move(newExceptions);
  applied = true;
  return {};
}

void runHeartbeat(const base::Context& root, const base::Context& managerCtx, falco::FalcoManager& manager,
                  const SendFunc& send, std::chrono::nanoseconds interval, const base::Clock& clock) {
  base::Ticker ticker(interval, clock);
  threatDetectionState state;

  auto exchange = [&] {
    auto hb = send(root);
    if (!hb) {
      base::Logf("Heartbeat failed: {}", hb.error().Text());
      return;
    }
    if (root.Done()) return;
    if (auto r = state.apply(managerCtx, manager, *hb); !r)
      base::Logf("Failed to apply heartbeat config: {}", r.error().Text());
  };
  auto beat = [&] {
    exchange();
    // The answer's body, its JSON tree and the previous lists are gone by now; a large answer leaves
    // their pages with the allocator of this thread, which does not give them back by itself.
    malloc_trim(0);
  };

  beat();
  while (ticker.Wait(root)) beat();
}

}  // namespace orv::agent
