#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

// A Waitable that becomes ready once its duration has passed on its clock. Ready() and waiting on it may
// happen on any thread; Reset on the owning thread only.
class Timer : public Waitable {
 public:
  explicit Timer(std::chrono::nanoseconds d, const Clock& clock = RealClock());
  ~Timer() override;

  bool Ready() const override;
  std::optional<std::chrono::steady_clock::time_point> ReadyAt() const override;
  // Starts the countdown again from now.
  void Reset(std::chrono::nanoseconds d);
  // Blocks until the timer fires (ok) or ctx is done (its error).
  Result<> Wait(const Context& ctx) const;

 protected:
  Clock::TimePoint at() const { return Clock::TimePoint(Clock::TimePoint::duration(at_.load())); }
  void setAt(Clock::TimePoint at);
  const Clock& clock_;

 private:
  friend class FakeClock;
  void wake() const { Notify(); }
  std::atomic<Clock::TimePoint::rep> at_;
};

// Ticks every period. Ticks missed while nobody waited are dropped, not queued. One thread uses a Ticker.
class Ticker : public Timer {
 public:
  explicit Ticker(std::chrono::nanoseconds period, const Clock& clock = RealClock());
  // Blocks until the next tick (ok, and the tick is taken) or ctx is done (its error).
  Result<> Wait(const Context& ctx);
  // Takes the pending tick after SelectFirst found the ticker ready.
  void Next();

 private:
  std::chrono::nanoseconds period_;
};

}  // namespace orv::base
