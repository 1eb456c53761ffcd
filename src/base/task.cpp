#include "base/task.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <vector>

#include "base/logger.h"

namespace orv::base {

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

Task Go(std::string name, std::function<void()> fn, CancelFunc onFailure) {
  Task t;
  t.name_ = std::move(name);
  t.thread_ = std::jthread([name = t.name_, ended = t.ended_, fn = std::move(fn), onFailure = std::move(onFailure)] {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    bool failed = false;
    try {
      fn();
    } catch (const std::exception& e) {
      Logf("Task {} failed: {}", name, e.what());
      failed = true;
    } catch (...) {
      Logf("Task {} failed: unknown exception", name);
      failed = true;
    }
    if (failed && onFailure) onFailure();
    ended->Fire();
  });
  return t;
}

Crew::~Crew() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
}

void Crew::Run(std::size_t parts, const std::function<void(std::size_t)>& fn) {
  if (parts == 0) return;
  if (parts == 1 || helpers_ == 0) {
    for (std::size_t k = 0; k < parts; ++k) fn(k);
    return;
  }
  if (!started_) start();
  std::vector<std::size_t> again;
  again.reserve(parts);
  {
    std::lock_guard lock(mu_);
    fn_ = &fn;
    parts_ = parts;
    next_ = done_ = 0;
    again_ = &again;
  }
  work_.notify_all();
  std::exception_ptr failed;
  for (;;) {
    std::size_t k;
    {
      std::lock_guard lock(mu_);
      if (next_ >= parts_) break;
      k = next_++;
    }
    try {
      fn(k);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mu_);
    ++done_;
    if (failed) parts_ = next_;  // nobody claims more; wait only for what is under way
  }
  {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return done_ == next_; });
    fn_ = nullptr;
    again_ = nullptr;
  }
  if (failed) std::rethrow_exception(failed);
  for (std::size_t k : again) fn(k);
}

void Crew::start() {
  started_ = true;
  try {
    // Reserved first: a started helper whose Task could not be kept would be joined at once, and wait for
    // work forever.
    tasks_.reserve(static_cast<std::size_t>(helpers_));
    for (int i = 0; i < helpers_; ++i) tasks_.push_back(Go(name_, [this] { help(); }));
  } catch (const std::exception&) {
    // Fewer helpers (none when the list could not be made): the calling thread does the rest.
  }
}

void Crew::help() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || (fn_ != nullptr && next_ < parts_); });
    if (stop_) return;
    const std::size_t k = next_++;
    const std::function<void(std::size_t)>* fn = fn_;
    lock.unlock();
    bool ranOut = false;
    try {
      (*fn)(k);
    } catch (...) {
      ranOut = true;  // done again on the calling thread, where a failure can go on to the caller
    }
    lock.lock();
    if (ranOut) again_->push_back(k);  // reserved for every part
    ++done_;
    finished_.notify_one();
  }
}

void RunParts(const std::string& name, std::size_t parts, const std::function<void(std::size_t)>& fn) {
  Crew crew(name, parts > 1 ? static_cast<int>(parts - 1) : 0);
  crew.Run(parts, fn);
}

}  // namespace orv::base
