/*
 * Fires by flipping a flag once, and waits by racing itself, listed first, against the context.
 */
#include "base/event.h"

#include "base/select.h"

namespace orv::base {

void Event::Fire() {
  if (!fired_.exchange(true, std::memory_order_acq_rel)) Notify();
}

Result<> Event::Wait(const Context& ctx) const {
  if (SelectFirst({this, &ctx.DoneEvent()}) == 0) return {};
  return Fail(*ctx.Err());
}

}  // namespace orv::base
