#include "base/wait_group.h"

#include <cstdlib>

#include "base/select.h"

namespace orv::base {

void WaitGroup::Add(int n) {
  bool zero = false;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    // A negative count is a bookkeeping fault in the caller; carrying on would release waiters early.
    if (count_ < 0) std::abort();
    zero = count_ == 0;
  }
  if (zero) Notify();
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

Result<> WaitGroup::Wait(const Context& ctx) const {
  if (SelectFirst({this, &ctx.DoneEvent()}) == 0) return {};
  return Fail(*ctx.Err());
}

}  // namespace orv::base
