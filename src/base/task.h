#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/event.h"

namespace orv::base {

// A named thread owned by an object or a scope. Destroying (or move-assigning over) a Task joins it, so
// declare a Task after everything its function touches. Results are read only after Join().
class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task() = default;

  // Blocks until the function has returned; no-op for an empty or already joined task. Owner thread only.
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  const std::string& Name() const { return name_; }
  // Ready once the function has returned (or thrown); any thread.
  const Waitable& Ended() const { return *ended_; }

 private:
  friend Task Go(std::string name, std::function<void()> fn, CancelFunc onFailure);
  std::string name_;
  std::shared_ptr<Event> ended_ = std::make_shared<Event>();
  std::jthread thread_;  // last, so it is joined before the other members go
};

// Starts fn on a new thread named `name`. An exception escaping fn is caught and logged
// ("Task <name> failed: <what>") and then onFailure runs; pass the root context's cancel function there
// so that the program shuts down in order.
Task Go(std::string name, std::function<void()> fn, CancelFunc onFailure = nullptr);

// Runs fn(0) .. fn(parts - 1) and returns once all have returned: fn(0) on this thread, each other part on a
// thread of its own named `name`. A part whose thread could not be started, or which ran out of memory on
// it, is run again on this thread afterwards, so a short machine makes the work slower, never partial.
void RunParts(const std::string& name, std::size_t parts, const std::function<void(std::size_t)>& fn);

// Runs a function when the scope ends, on every path: `base::Defer release{[&] { cancel(); }};`
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

}  // namespace orv::base
