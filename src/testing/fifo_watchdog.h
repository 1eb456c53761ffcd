#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::testing_support {

// For tests of code that must never wait on a FIFO: runs fn, and if it has not returned within the
// limit, opens the write end of each FIFO and closes it again, so that a reader stuck in open(2) or
// read(2) gets end-of-file and the test ends (failing) instead of hanging. True when fn returned in time.
template <class Fn>
bool ReturnsWithoutWaitingOnFifos(const std::vector<std::filesystem::path>& fifos, Fn&& fn,
                                  std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, rescued = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit, [&] { return done; })) return;
    rescued = true;
    lock.unlock();
    // Repeated until fn returns: it may reach the next FIFO after this one was released.
    for (;;) {
      for (const auto& f : fifos) {
        int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      lock.lock();
      if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) return;
      lock.unlock();
    }
  });
  fn();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return !rescued;
}

}  // namespace orv::testing_support
