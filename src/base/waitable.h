#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orv::base {

namespace detail {
struct Waiter;
}

// Something a thread can wait for: a context's done signal, an event, a channel's readability, a timer.
// Every primitive exposes one, so SelectFirst can wait on any mix of them. Readiness either changes by
// an explicit Notify() (events, channels) or by the passing of time (ReadyAt, for timers and deadlines).
// A Waitable must outlive every wait on it; the thread that calls Notify() must end (be joined) before
// the object is destroyed.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Non-blocking; any thread.
  virtual bool Ready() const = 0;
  // The steady-clock instant at which this becomes ready by itself, if time alone makes it ready.
  virtual std::optional<std::chrono::steady_clock::time_point> ReadyAt() const { return std::nullopt; }

 protected:
  // Wakes every thread waiting on this, so it checks Ready() again. Never blocks for long; any thread.
  void Notify() const;

 private:
  friend class WaitSet;
  void addWaiter(detail::Waiter* w) const;
  void removeWaiter(detail::Waiter* w) const;

  mutable std::mutex mu_;  // guards waiters_ only; taken before a waiter's own mutex
  mutable std::vector<detail::Waiter*> waiters_;
};

// Registers one waiting thread with several Waitables for the length of a scope. Primitives use it to wait
// for a condition of their own (for example "the queue has room") that their notifications announce.
class WaitSet {
 public:
  explicit WaitSet(std::initializer_list<const Waitable*> sources);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Blocks until check() returns a value, re-evaluating it after each notification and whenever a source's
  // ReadyAt instant passes. check() runs on the calling thread with no lock of ours held.
  size_t Until(const std::function<std::optional<size_t>()>& check);

 private:
  std::vector<const Waitable*> sources_;
  std::unique_ptr<detail::Waiter> waiter_;
};

}  // namespace orv::base
