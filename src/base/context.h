#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

namespace detail {
class ContextState;
}

// A cancellation context: a done signal plus the reason it fired. Contexts form a tree; cancelling a
// parent cancels its children, and a child's deadline is never later than its parent's. Copies share the
// same state and are cheap. Every method is non-blocking and may be called from any thread.
class Context {
 public:
  bool Done() const;
  // std::nullopt while not done; then an error with kCanceled ("context canceled") or kDeadlineExceeded
  // ("context deadline exceeded").
  std::optional<Error> Err() const;
  // Ready once the context is done; for SelectFirst.
  const Waitable& DoneEvent() const;
  // The effective deadline, if this context or an ancestor has one.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

 private:
  friend Context Background();
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                std::chrono::steady_clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context and every descendant with "context canceled". Idempotent; any thread.
using CancelFunc = std::function<void()>;

// The root of a context tree: never done.
Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// The two errors a context reports, for callers that need to produce the same values.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace orv::base
