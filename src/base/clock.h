#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

class Timer;

// The time source behind timers and tickers. Code whose waits tests must control (back-off, tickers) takes
// a `const Clock&`; production passes RealClock(), tests a FakeClock.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

 protected:
  friend class Timer;
  // The real instant a waiter should wake for `at`, or nullopt when this clock announces it itself.
  virtual std::optional<TimePoint> wakeAt(TimePoint at) const = 0;
  virtual void watch(const Timer*) const {}
  virtual void unwatch(const Timer*) const {}
};

// The steady (monotonic) clock. Stateless; any thread.
const Clock& RealClock();

// A clock that only moves when a test calls Advance; timers on it fire from Advance. Any thread.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override;
  // Moves time forward and wakes every timer on this clock that is now due.
  void Advance(std::chrono::nanoseconds d);
  // How many timers and tickers exist on this clock.
  size_t Watchers() const;
  // Blocks until at least n timers exist on this clock (so the subject under test has started its wait
  // before the test advances time), or ctx is done (its error).
  Result<> WaitForWatchers(const Context& ctx, size_t n) const;
  // How many timers and tickers were ever created on this clock; and a wait until that reaches n, for
  // subjects that replace one timer by the next.
  size_t TimersCreated() const;
  Result<> WaitForTimersCreated(const Context& ctx, size_t n) const;

 protected:
  std::optional<TimePoint> wakeAt(TimePoint) const override { return std::nullopt; }
  void watch(const Timer* t) const override;
  void unwatch(const Timer* t) const override;

 private:
  Result<> waitFor(const Context& ctx, const std::function<bool()>& enoughNow) const;

  mutable std::mutex mu_;  // guards now_, timers_ and created_; taken before a timer's waiter lock
  TimePoint now_{};
  mutable std::vector<const Timer*> timers_;
  mutable size_t created_ = 0;
  class Changes : public Waitable {
   public:
    bool Ready() const override { return false; }
    void Wake() const { Notify(); }
  };
  Changes changes_;
};

}  // namespace orv::base
