#pragma once

// The one thing the intake needs of whatever delivers its alerts, in a header of its own so that a
// sender (the batch client) depends on this and nothing else of the intake.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orv::intake {

// A sink for events. An event is the cleaned alert as compact JSON text, embedded unchanged by the sink in
// a larger JSON document.
class EventSender {
 public:
  virtual ~EventSender() = default;
  // Stops intake and waits for delivery of what was accepted, at most until ctx ends (then its error).
  // Any thread; may be called more than once.
  virtual base::Result<> Close(const base::Context& ctx) = 0;
  // Accepts one event, blocking at most until ctx ends. Called concurrently from many threads.
  virtual base::Result<> SendContext(const base::Context& ctx, std::string event) = 0;
  // Takes the event only if that needs no wait: true when taken (event is moved from); false when the
  // caller would have to wait in SendContext, or the sender is closed. Lets a caller that must not block
  // a thread wait elsewhere. The default takes none, so every event goes through SendContext.
  virtual bool TrySend(std::string& event) {
    (void)event;
    return false;
  }
};

}  // namespace orv::intake
