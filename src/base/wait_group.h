#pragma once

#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

// A counter that can be raised, lowered and waited on until it is zero. Any thread. As a Waitable it is
// ready while the count is zero.
class WaitGroup : public Waitable {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  int Count() const;
  bool Ready() const override { return Count() == 0; }
  // Blocks until the count is zero (ok) or ctx is done (its error).
  Result<> Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace orv::base
