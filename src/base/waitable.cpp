/*
 * Lets one thread sleep on several sources at once through a single flag and condition variable. A
 * WaitSet lists its waiter with its sources for its lifetime, and Until() alternates between the
 * caller's check and sleeping. Notify() raises the flag of the listed waiters, which sends their
 * threads back to the check.
 */
#include "base/waitable.h"

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "base/select.h"

namespace orv::base {

namespace detail {
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;  // guarded by mu
};
}  // namespace detail

void Waitable::Notify() const {
  // Held for the whole loop: removeWaiter needs this mutex, so no WaitSet can free its Waiter
  // while it is being signalled.
  std::lock_guard lock(mu_);
  for (detail::Waiter* w : waiters_) {
    {
      std::lock_guard wl(w->mu);
      w->notified = true;
    }
    w->cv.notify_one();
  }
}

void Waitable::addWaiter(detail::Waiter* w) const {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Waitable::removeWaiter(detail::Waiter* w) const {
  std::lock_guard lock(mu_);
  std::erase(waiters_, w);
}

WaitSet::WaitSet(std::initializer_list<const Waitable*> sources)
    : sources_(sources), waiter_(std::make_unique<detail::Waiter>()) {
  for (const Waitable* s : sources_) s->addWaiter(waiter_.get());
}

WaitSet::~WaitSet() {
  for (const Waitable* s : sources_) s->removeWaiter(waiter_.get());
}

size_t WaitSet::Until(const std::function<std::optional<size_t>()>& check) {
  for (;;) {
    // A notification that arrives after this check sets `notified`, so the wait below cannot miss it.
    if (auto got = check()) return *got;
    std::optional<std::chrono::steady_clock::time_point> wake;
    // Recomputed every round, because a notification may mean that a timer was moved.
    for (const Waitable* s : sources_)
      if (auto at = s->ReadyAt(); at && (!wake || *at < *wake)) wake = at;
    std::unique_lock lock(waiter_->mu);
    if (wake)
      waiter_->cv.wait_until(lock, *wake, [&] { return waiter_->notified; });
    else
      waiter_->cv.wait(lock, [&] { return waiter_->notified; });
    waiter_->notified = false;
  }
}

size_t SelectFirst(std::initializer_list<const Waitable*> sources) {
  WaitSet set(sources);
  return set.Until([&]() -> std::optional<size_t> {
    // List order is priority: when several sources are ready, the lowest index wins.
    size_t i = 0;
    for (const Waitable* s : sources) {
      if (s->Ready()) return i;
      ++i;
    }
    return std::nullopt;
  });
}

}  // namespace orv::base
