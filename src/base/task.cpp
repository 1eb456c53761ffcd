#include "base/task.h"

#include <pthread.h>

#include <exception>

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

}  // namespace orv::base
