#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/process.h"
#include "base/task.h"
#include "falco/config.h"
#include "falco/exceptions.h"

namespace orv::falco {

// What the heartbeat's threat-detection state drives Falco through; the Manager implements it and tests
// plug in fakes.
class FalcoManager {
 public:
  virtual ~FalcoManager() = default;
  // Writes Falco's configuration, starts Falco and its supervision under a context derived from ctx.
  virtual base::Result<> Start(const base::Context& ctx) = 0;
  // Ends supervision, stopping Falco; returns once supervision has ended. No-op when not running.
  virtual void Stop() = 0;
  // Rewrites the rule selection and the exceptions file, restarts Falco and returns the outcome.
  virtual base::Result<> UpdateConfig(const base::Context& ctx, const std::vector<std::string>& rules,
                                      const std::vector<ThreatDetectionException>& exceptions) = 0;
};

// The fixed timing of supervision. The program always uses these values; tests shorten them.
struct ManagerTimings {
  std::chrono::nanoseconds BaseRestartDelay = std::chrono::seconds(5);   // first and reset restart delay
  std::chrono::nanoseconds MaxRestartDelay = std::chrono::seconds(300);  // ceiling of the restart delay
  std::chrono::nanoseconds MinStableUptime = std::chrono::seconds(30);   // a run this long counts as stable
  std::chrono::nanoseconds TerminateGrace = std::chrono::seconds(5);     // between SIGTERM and SIGKILL
};

// Everything a Manager works with besides the Falco path and the proxy port.
struct ManagerDeps {
  ManagerTimings Timings{};
  FalcoPaths Paths{};
  base::ChildStarter* Starter = nullptr;  // nullptr: real processes
  const base::Clock* Clock = nullptr;     // nullptr: the steady clock
};

// Runs Falco as a child and keeps it running: restarts it with back-off when it exits, replaces it on
// request (the new one starts before the old one stops) and stops it with SIGTERM, then SIGKILL after a
// grace period. Its methods may be called from any thread.
class Manager final : public FalcoManager {
 public:
  Manager(std::string falcoPath, int64_t proxyPort, ManagerDeps deps = {});
  // Stops supervision and waits for it.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fails with "falco manager already started", "failed to write Falco config: ..." or "failed to start
  // Falco: ..."; on failure nothing keeps running. Blocks for the file writes and the process start.
  base::Result<> Start(const base::Context& ctx) override;
  // Blocks until supervision has ended, which may include the termination grace period.
  void Stop() override;
  // Writes both files even when idle; then fails with "falco manager is not running", the context's
  // error, or the new Falco's start error (the old one then keeps running). Blocks until answered.
  base::Result<> UpdateConfig(const base::Context& ctx, const std::vector<std::string>& rules,
                              const std::vector<ThreatDetectionException>& exceptions) override;

 private:
  struct procHandle {
    std::unique_ptr<base::Child> cmd;
    base::Clock::TimePoint startedAt{};
  };
  using Reply = base::Chan<base::Result<>>;
  using RestartQueue = base::Chan<std::shared_ptr<Reply>>;

  void abandonStart();
  base::Result<> launch(const base::Context& ctx);
  base::Result<procHandle> startProcess(const base::Context& ctx);
  void supervise(const base::Context& ctx, procHandle proc, RestartQueue& restart);
  // The next process, or nullopt once ctx has ended.
  std::optional<procHandle> respawnAfter(const base::Context& ctx, std::chrono::nanoseconds delay,
                                         RestartQueue& restart);
  // Answers one restart request taken from the queue; the new process on success.
  std::optional<procHandle> serveRestart(const base::Context& ctx, RestartQueue& restart, bool& taken);
  void terminate(procHandle& proc);
  base::Result<> requestRestart(const base::Context& ctx);

  const std::string falcoPath_;
  const int64_t proxyPort_;
  const ManagerTimings timings_;
  const FalcoPaths paths_;
  base::ProcessStarter realStarter_;
  base::ChildStarter& starter_;
  const base::Clock& clock_;

  std::mutex mu_;  // guards the fields below; never held while waiting
  bool started_ = false;
  base::CancelFunc cancel_;                // present only while supervision runs
  std::shared_ptr<base::Event> done_;      // fired when that supervision has ended
  std::shared_ptr<RestartQueue> restart_;  // hand-over queue of that supervision, closed when it ends

  std::mutex taskMu_;  // guards task_ only; the task is joined outside it
  base::Task task_;
};

// The Manager of the installed agent, with the fixed timings and the real Falco configuration directory.
std::unique_ptr<Manager> NewManager(std::string falcoPath, int64_t proxyPort);

// Twice the previous delay, at most the ceiling, after a run shorter than the stable uptime; else the base.
std::chrono::nanoseconds nextRestartDelay(const ManagerTimings& t, std::chrono::nanoseconds previous,
                                          std::chrono::nanoseconds uptime);

// Whether the running kernel (per /proc/version) is Linux 5.8 or later. Fails when the file cannot be
// read or does not start with "Linux version <major>.<minor>".
base::Result<bool> KernelSupportsModernEBPF();
// The same decision on a given /proc/version text.
base::Result<bool> kernelSupportsModernEBPF(std::string_view procVersion);

}  // namespace orv::falco
