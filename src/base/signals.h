#pragma once

#include <csignal>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/task.h"

namespace orv::base {

// SIGTERM and SIGINT.
sigset_t TermSignals();

// Blocks SIGTERM and SIGINT in the calling thread. Call it in main before the first thread starts, so every
// thread inherits the mask and the signals wait for the watcher. Children should start with an empty mask.
Result<> BlockTermSignals();

// One task ("signals") that reads SIGTERM and SIGINT from a signalfd and calls onSignal(signo) on its own
// thread for each one (typically: log it and cancel the root context). The signals must be blocked first.
// Destroying the watcher stops and joins the task.
class SignalWatcher {
 public:
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(int)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int sigFd, int stopFd) : sigFd_(sigFd), stopFd_(stopFd) {}
  void run(const std::function<void(int)>& onSignal) const;
  int sigFd_;
  int stopFd_;
  Task task_;  // last: joined before the descriptors close
};

}  // namespace orv::base
