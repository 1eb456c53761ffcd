#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "threat/exceptions.h"

namespace orv::threat {

// What the heartbeat's threat-detection state drives Falco through; the Manager implements it and tests
// plug in fakes.
class FalcoManager {
 public:
  virtual ~FalcoManager() = default;
  // Writes Falco's configuration, starts Falco and its supervision under a context derived from ctx.
  virtual base::Result<> Start(const base::Context& ctx) = 0;
  // Ends supervision, stopping Falco; returns once supervision has ended. No-op when not running.
  virtual void Stop() = 0;
  // Rewrites the rule selection and the exceptions file, restarts Falco and returns the outcome.
  virtual base::Result<> UpdateConfig(const base::Context& ctx, const std::vector<std::string>& rules,
                                      const std::vector<ThreatDetectionException>& exceptions) = 0;
};

}  // namespace orv::threat
