/*
 * Turns SIGTERM and SIGINT into plain function calls on a separate thread. Once the signals are
 * blocked, Start opens a signalfd for them and an eventfd for stopping, and the task polls both.
 * The destructor writes to the eventfd, joins the task and only then closes the descriptors.
 */
#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orv::base {

sigset_t TermSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

Result<> BlockTermSignals() {
  sigset_t set = TermSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return Fail(Error::FromErrno("failed to block signals", rc));
  return {};
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(int)> onSignal) {
  sigset_t set = TermSignals();
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) return Fail(Error::FromErrno("failed to open signalfd", errno));
  int stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    close(sigFd);
    return Fail(Error::FromErrno("failed to open eventfd", err));
  }
  std::unique_ptr<SignalWatcher> w(new SignalWatcher(sigFd, stopFd));
  // The raw pointer stays valid because the destructor joins the task before the object goes.
  w->task_ = Go("signals", [self = w.get(), onSignal = std::move(onSignal)] { self->run(onSignal); });
  return w;
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  ssize_t n;
  // Without this write the join below would wait forever, so an interrupted one is repeated.
  do n = write(stopFd_, &one, sizeof one);
  while (n < 0 && errno == EINTR);
  task_.Join();
  close(sigFd_);
  close(stopFd_);
}

void SignalWatcher::run(const std::function<void(int)>& onSignal) const {
  for (;;) {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first: stopping wins over a signal that arrives together with it.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      ssize_t n = read(sigFd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) onSignal(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace orv::base
