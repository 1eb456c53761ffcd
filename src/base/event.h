#pragma once

#include <atomic>

#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

// A one-shot signal that many threads can watch. Fire is idempotent. Any thread.
class Event : public Waitable {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  bool Ready() const override { return Fired(); }
  // Blocks until fired (ok) or until ctx is done (its error). A fired event wins a tie.
  Result<> Wait(const Context& ctx) const;

 private:
  std::atomic<bool> fired_{false};
};

}  // namespace orv::base
