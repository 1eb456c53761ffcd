/*
 * Implements cancellation as a tree of shared states. A child holds its parent strongly, while a
 * parent knows its children only weakly, so dropped contexts can be freed. The With functions
 * build a state and then call attach, which needs weak_from_this and so cannot run inside the
 * constructor. Cancelling walks down the tree, but a passing deadline is not announced: each state
 * compares its own with the clock when asked.
 */
#include "base/context.h"

#include <mutex>
#include <vector>

namespace orv::base {

namespace detail {

class ContextState : public Waitable, public std::enable_shared_from_this<ContextState> {
 public:
  ContextState(std::shared_ptr<ContextState> parent, std::optional<std::chrono::steady_clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  bool Ready() const override { return err().has_value(); }
  // Nothing calls Notify when a deadline passes, so waiters learn from here when to look again.
  std::optional<std::chrono::steady_clock::time_point> ReadyAt() const override { return deadline_; }

  std::optional<Error> err() const {
    {
      std::lock_guard lock(mu_);
      if (err_) return err_;
    }
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return DeadlineExceededError();
    return std::nullopt;
  }

  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }

  // Joins the parent's tree; cancels this at once when the parent is already done.
  void attach() {
    if (!parent_) return;
    if (auto parentErr = parent_->addChild(weak_from_this())) cancel(*parentErr);
  }

  // The first reason stays; later calls return early. Notify and the children's cancel run after
  // the lock is released, since a woken waiter may call err(), which takes the same mutex.
  void cancel(Error reason) {
    std::vector<std::weak_ptr<ContextState>> children;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      // A deadline that has already passed stays the reason, whoever cancels afterwards.
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) reason = DeadlineExceededError();
      err_ = reason;
      children.swap(children_);
    }
    Notify();
    for (auto& weak : children)
      if (auto child = weak.lock()) child->cancel(reason);
  }

 private:
  // Checking err_ and adding the child happen under one lock, so a concurrent cancel either finds
  // the child in the list or the child is handed the error here.
  std::optional<Error> addChild(std::weak_ptr<ContextState> child) {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    // Children that have gone away leave expired entries; drop them so a long-lived parent stays small.
    std::erase_if(children_, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
    children_.push_back(std::move(child));
    return std::nullopt;
  }

  const std::shared_ptr<ContextState> parent_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  mutable std::mutex mu_;  // guards err_ and children_; a parent's is never held while taking a child's
  std::optional<Error> err_;
  std::vector<std::weak_ptr<ContextState>> children_;
};

}  // namespace detail

Error CanceledError() { return Error("context canceled", Code::kCanceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", Code::kDeadlineExceeded); }

bool Context::Done() const { return state_->Ready(); }
std::optional<Error> Context::Err() const { return state_->err(); }
const Waitable& Context::DoneEvent() const { return *state_; }
std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return state_->deadline(); }

Context Background() { return Context(std::make_shared<detail::ContextState>(nullptr, std::nullopt)); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point at) {
  auto deadline = parent.Deadline();
  // The earlier instant wins: one hour asked for under a parent with 10 ms left gives the parent's
  // deadline.
  if (!deadline || at < *deadline) deadline = at;
  auto state = std::make_shared<detail::ContextState>(parent.state_, deadline);
  state->attach();
  // The returned function owns the state, so keeping it keeps the state and its ancestors alive.
  return {Context(state), [state] { state->cancel(CanceledError()); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>(parent.state_, parent.Deadline());
  state->attach();
  return {Context(state), [state] { state->cancel(CanceledError()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace orv::base
