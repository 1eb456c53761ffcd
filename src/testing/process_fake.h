#pragma once

// A Child and a ChildStarter for tests of code that starts processes: no process is ever created.

#include <signal.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace orv::testing {

class FakeChild final : public base::Child {
 public:
  explicit FakeChild(pid_t pid = 4242) : pid_(pid) {}

  // Called for each signal sent (to the child or its group); may call Finish. Set before sharing.
  std::function<void(FakeChild&, int)> OnSignal;

  pid_t Pid() const override { return pid_; }
  const base::Event& Exited() const override { return exited_; }
  base::ExitStatus Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  base::Result<> Signal(int sig) override { return deliver(sig); }
  base::Result<> SignalGroup(int sig) override { return deliver(sig); }

  // Ends the child with the given status; later calls change nothing.
  void Finish(base::ExitStatus status) {
    {
      std::lock_guard lock(mu_);
      if (exited_.Fired()) return;
      status_ = status;
    }
    exited_.Fire();
  }
  void Exit(int code) { Finish(base::ExitStatus{.Exited = true, .Code = code}); }
  void Kill(int sig) { Finish(base::ExitStatus{.Signal = sig}); }

  std::vector<int> Signals() const {
    std::lock_guard lock(mu_);
    return signals_;
  }

 private:
  base::Result<> deliver(int sig) {
    {
      std::lock_guard lock(mu_);
      if (exited_.Fired()) return base::Fail(base::Error("process already finished", base::Code::kNotFound));
      signals_.push_back(sig);
    }
    if (OnSignal) OnSignal(*this, sig);
    return {};
  }

  const pid_t pid_;
  base::Event exited_;
  mutable std::mutex mu_;  // guards status_ and signals_
  base::ExitStatus status_;
  std::vector<int> signals_;
};

// Hands out children made by Make, recording each command; a set Error makes the next Start fail.
class FakeStarter final : public base::ChildStarter {
 public:
  std::function<std::unique_ptr<base::Child>(const base::Command&)> Make = [](const base::Command&) {
    return std::make_unique<FakeChild>();
  };

  base::Result<std::unique_ptr<base::Child>> Start(const base::Command& cmd) override {
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
    if (nextError_) {
      base::Error e = *nextError_;
      nextError_.reset();
      return base::Fail(e);
    }
    return Make(cmd);
  }
  void FailNext(base::Error e) {
    std::lock_guard lock(mu_);
    nextError_ = std::move(e);
  }
  std::vector<base::Command> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;  // guards commands_ and nextError_
  std::vector<base::Command> commands_;
  std::optional<base::Error> nextError_;
};

}  // namespace orv::testing
