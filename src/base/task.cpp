#include "base/task.h"

#include <pthread.h>

#include <exception>
#include <new>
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

void RunParts(const std::string& name, std::size_t parts, const std::function<void(std::size_t)>& fn) {
  if (parts == 0) return;
  std::vector<char> again(parts, 0);
  {
    std::vector<Task> tasks;
    for (std::size_t k = 1; k < parts; ++k) {
      try {
        tasks.push_back(Go(name, [&fn, &again, k] {
          try {
            fn(k);
          } catch (const std::bad_alloc&) {
            again[k] = 1;
          }
        }));
      } catch (const std::system_error&) {
        again[k] = 1;
      }
    }
    fn(0);
  }  // joins the tasks
  for (std::size_t k = 1; k < parts; ++k)
    if (again[k] != 0) fn(k);
}

}  // namespace orv::base
