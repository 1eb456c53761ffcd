#include "base/timer.h"

#include <algorithm>

#include "base/select.h"

namespace orv::base {

namespace {
class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

 protected:
  std::optional<TimePoint> wakeAt(TimePoint at) const override { return at; }
};
}  // namespace

const Clock& RealClock() {
  static const SteadyClock clock;
  return clock;
}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  // The lock is held while waking so that no timer can be destroyed halfway; waking only sets a flag and
  // signals, and a woken waiter checks Ready() again, so timers not yet due stay asleep.
  std::lock_guard lock(mu_);
  now_ += d;
  for (const Timer* t : timers_) t->wake();
}

size_t FakeClock::Watchers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

size_t FakeClock::TimersCreated() const {
  std::lock_guard lock(mu_);
  return created_;
}

Result<> FakeClock::WaitForWatchers(const Context& ctx, size_t n) const {
  return waitFor(ctx, [&] { return Watchers() >= n; });
}

Result<> FakeClock::WaitForTimersCreated(const Context& ctx, size_t n) const {
  return waitFor(ctx, [&] { return TimersCreated() >= n; });
}

Result<> FakeClock::waitFor(const Context& ctx, const std::function<bool()>& enoughNow) const {
  WaitSet set({&changes_, &ctx.DoneEvent()});
  bool enough = false;
  set.Until([&]() -> std::optional<size_t> {
    if (enoughNow()) {
      enough = true;
      return 0;
    }
    if (ctx.Done()) return 0;
    return std::nullopt;
  });
  if (enough) return {};
  return Fail(*ctx.Err());
}

void FakeClock::watch(const Timer* t) const {
  {
    std::lock_guard lock(mu_);
    timers_.push_back(t);
    ++created_;
  }
  changes_.Wake();
}

void FakeClock::unwatch(const Timer* t) const {
  std::lock_guard lock(mu_);
  std::erase(timers_, t);
}

Timer::Timer(std::chrono::nanoseconds d, const Clock& clock) : clock_(clock), at_((clock.Now() + d).time_since_epoch().count()) {
  clock_.watch(this);
}

Timer::~Timer() { clock_.unwatch(this); }

bool Timer::Ready() const { return clock_.Now() >= at(); }

std::optional<std::chrono::steady_clock::time_point> Timer::ReadyAt() const { return clock_.wakeAt(at()); }

void Timer::setAt(Clock::TimePoint t) {
  at_.store(t.time_since_epoch().count());
  // A waiter may be sleeping until the old instant; let it pick up the new one.
  Notify();
}

void Timer::Reset(std::chrono::nanoseconds d) { setAt(clock_.Now() + d); }

Result<> Timer::Wait(const Context& ctx) const {
  if (SelectFirst({this, &ctx.DoneEvent()}) == 0) return {};
  return Fail(*ctx.Err());
}

Ticker::Ticker(std::chrono::nanoseconds period, const Clock& clock) : Timer(period, clock), period_(period) {}

Result<> Ticker::Wait(const Context& ctx) {
  if (SelectFirst({&ctx.DoneEvent(), this}) == 0) return Fail(*ctx.Err());
  Next();
  return {};
}

void Ticker::Next() {
  Clock::TimePoint next = at() + period_;
  const Clock::TimePoint now = clock_.Now();
  if (next <= now) {
    // Drop the ticks nobody waited for but keep the phase of the original schedule.
    auto missed = (now - next) / period_ + 1;
    next += missed * period_;
  }
  setAt(next);
}

}  // namespace orv::base
