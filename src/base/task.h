#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Helper threads for runs of parts, one run after another: started at the first run of two parts or
// more and joined when the crew goes. In a run the calling thread and the helpers claim parts one at a
// time, so on a busy machine the caller does the parts no helper has come for and waits only for parts a
// helper is in the middle of, never for a helper that has not been scheduled yet. A part that fails on a
// helper (out of memory) is done again on the calling thread, so a short machine makes the work slower,
// never partial; a helper that cannot be started leaves its share to the others. Owner thread only.
class Crew {
 public:
  Crew(std::string name, int helpers) : name_(std::move(name)), helpers_(std::max(helpers, 0)) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  // Runs fn(0) .. fn(parts - 1) and returns once all have returned; fn must start each part afresh. An
  // exception from a part on the calling thread comes out here, once the parts under way have returned.
  void Run(std::size_t parts, const std::function<void(std::size_t)>& fn);

 private:
  void start();
  void help();

  const std::string name_;
  const int helpers_;
  bool started_ = false;  // owner thread only
  std::mutex mu_;
  std::condition_variable work_;      // a run began, or the crew goes
  std::condition_variable finished_;  // a helper finished a part
  // Guarded by mu_: the run under way (fn_ null between runs), its parts, the next part to claim, the
  // parts that have returned, and where helpers list the parts that failed on them.
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t parts_ = 0, next_ = 0, done_ = 0;
  std::vector<std::size_t>* again_ = nullptr;
  bool stop_ = false;
  std::vector<Task> tasks_;  // last: joined (after the destructor's stop) before the rest goes
};

// One run of fn(0) .. fn(parts - 1) on the calling thread and up to parts - 1 helper threads named `name`
// (a Crew for one run).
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
