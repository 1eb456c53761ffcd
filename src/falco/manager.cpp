/*
 * Keeps a Falco child process running under supervision. Start writes the configuration, launches
 * the first process and hands it to a background task, which restarts Falco when it exits or when
 * UpdateConfig asks for it, until the context is cancelled. Requests reach that task through a
 * queue, each carrying its own reply channel for the result. mu_ guards the state that describes
 * the current supervision, and taskMu_ guards the task handle.
 */
#include "falco/manager.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/duration.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/select.h"
#include "base/timer.h"

namespace orv::falco {

namespace {

// Fills the "err:" part of the exit message; a successful exit has no error to show.
std::string exitResultText(const base::ExitStatus& status) {
  if (status.Success()) return "<nil>";
  return status.Text();
}

}  // namespace

// A null Starter or Clock in deps selects the real one.
Manager::Manager(std::string falcoPath, int64_t proxyPort, ManagerDeps deps)
    : falcoPath_(std::move(falcoPath)),
      proxyPort_(proxyPort),
      timings_(deps.Timings),
      paths_(std::move(deps.Paths)),
      starter_(deps.Starter != nullptr ? *deps.Starter : realStarter_),
      clock_(deps.Clock != nullptr ? *deps.Clock : base::RealClock()) {}

// Stop has to come first, or Join would wait on a supervision nobody told to end. Join is still
// needed after it, because the task signals done shortly before its last lines, which use this
// object.
Manager::~Manager() {
  Stop();
  base::Task last;
  {
    std::lock_guard lock(taskMu_);
    last = std::move(task_);
  }
  last.Join();
}

std::unique_ptr<Manager> NewManager(std::string falcoPath, int64_t proxyPort) {
  return std::make_unique<Manager>(std::move(falcoPath), proxyPort);
}

base::Result<> Manager::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The flag is set before any work is done, so of two concurrent calls only one goes on.
    if (started_) return base::Fail("falco manager already started");
    started_ = true;
  }
  // The plugin is looked up beside the binary: /opt/falco/falco gives
  // /opt/falco/plugins/libcontainer.so.
  std::string pluginPath = (std::filesystem::path(falcoPath_).parent_path() / "plugins" / "libcontainer.so").string();
  if (auto r = ensureFalcoConfig(paths_, proxyPort_, pluginPath); !r) {
    abandonStart();
    return base::Fail("failed to write Falco config", r.error());
  }
  if (auto r = launch(ctx); !r) {
    abandonStart();
    return r;
  }
  return {};
}

// Lets Start be called again after a failure. No other state needs undoing, since launch publishes
// it only once a process runs.
void Manager::abandonStart() {
  std::lock_guard lock(mu_);
  started_ = false;
}

// The first process is started on the caller's thread, so its failure is returned directly and no
// task is created.
base::Result<> Manager::launch(const base::Context& ctx) {
  auto [superCtx, cancel] = base::WithCancel(ctx);
  auto proc = startProcess(superCtx);
  if (!proc) {
    cancel();
    return base::Fail(proc.error());
  }
  auto done = std::make_shared<base::Event>();
  // A queue per supervision, so that closing it tells waiting requesters that this supervision is over.
  auto restart = std::make_shared<RestartQueue>(0);
  {
    // Published together under one lock, so Stop and requestRestart never see half of a
    // supervision.
    std::lock_guard lock(mu_);
    started_ = true;
    cancel_ = cancel;
    done_ = done;
    restart_ = restart;
  }
  base::Task previous;
  {
    std::lock_guard taskLock(taskMu_);
    previous = std::move(task_);
    task_ = base::Go("falco-supervise", [this, superCtx = superCtx, cancel = cancel, done, restart,
                                         proc = std::make_shared<procHandle>(std::move(*proc))]() mutable {
      supervise(superCtx, std::move(*proc), *restart);
      // Closing the queue first releases requesters still waiting to hand over a request.
      restart->Close();
      cancel();
      // State is cleared before done fires, so a caller returning from Stop can Start again.
      // Firing uses the task's own reference, because done_ has just been reset.
      std::lock_guard ended(mu_);
      started_ = false;
      cancel_ = nullptr;
      done_.reset();
      restart_.reset();
      done->Fire();
    });
  }
  // The previous supervision has ended already (this one could not have started otherwise); its thread
  // is at most finishing its last lines.
  previous.Join();
  return {};
}

base::Result<Manager::procHandle> Manager::startProcess(const base::Context& ctx) {
  // A context that has ended refuses the start; it never kills a running Falco, only terminate() does.
  if (auto err = ctx.Err()) return base::Fail(*err);
  base::Command cmd;
  cmd.Path = falcoPath_;
  // The first argument repeats the program path, as argv expects. The exceptions file comes after
  // the rules file because its blocks append to rules that must already be loaded.
  cmd.Args = {falcoPath_,
              "-o",
              "engine.kind=modern_ebpf",
              "-c",
              paths_.MainConfig().string(),
              "-r",
              paths_.RulesFile().string(),
              "-r",
              paths_.ExceptionsFile().string()};
  cmd.Stdin = base::StdStream::kNull;
  cmd.Stdout = base::StdStream::kInherit;
  cmd.Stderr = base::StdStream::kInherit;
  auto child = starter_.Start(cmd);
  if (!child) return base::Fail("failed to start Falco", child.error());
  procHandle proc{std::move(*child), clock_.Now()};
  base::Logf("Falco started (pid {})", proc.cmd->Pid());
  return proc;
}

// Doubles the wait after a short run and resets it after a stable one. With a 1 s base and a 10 s
// cap, repeated quick exits wait 2, 4, 8, then 10 s, since supervise begins with the base as the
// previous delay.
std::chrono::nanoseconds nextRestartDelay(const ManagerTimings& t, std::chrono::nanoseconds previous,
                                          std::chrono::nanoseconds uptime) {
  if (uptime < t.MinStableUptime) return std::min(previous * 2, t.MaxRestartDelay);
  return t.BaseRestartDelay;
}

// Without a process, taken tells two cases apart: false means there was no request, true means the
// start failed and the requester has been told.
std::optional<Manager::procHandle> Manager::serveRestart(const base::Context& ctx, RestartQueue& restart,
                                                         bool& taken) {
  auto reply = restart.TryRecv();
  taken = reply.has_value();
  // The requester may have given up between the wake-up and here.
  if (!taken) return std::nullopt;
  // The answer is sent after the attempt, so the requester learns whether the new Falco really
  // started.
  auto proc = startProcess(ctx);
  if (!proc) {
    (void)(*reply)->TrySend(base::Fail(proc.error()));
    return std::nullopt;
  }
  (void)(*reply)->TrySend(base::Result<>{});
  return std::move(*proc);
}

void Manager::supervise(const base::Context& ctx, procHandle proc, RestartQueue& restart) {
  std::chrono::nanoseconds delay = timings_.BaseRestartDelay;
  for (;;) {
    // The context comes first so that a stopping manager does not start another Falco.
    switch (base::SelectFirst({&ctx.DoneEvent(), &proc.cmd->Exited(), &restart.Readable()})) {
      case 0:
        terminate(proc);
        return;
      case 1: {
        auto uptime = clock_.Now() - proc.startedAt;
        delay = nextRestartDelay(timings_, delay, uptime);
        base::Logf("Falco exited unexpectedly (err: {}), restarting in {}", exitResultText(proc.cmd->Status()),
                   base::FormatDuration(delay));
        auto next = respawnAfter(ctx, delay, restart);
        // respawnAfter gives up only when the context ends, and the old Falco has already exited,
        // so there is nothing to terminate.
        if (!next) return;
        proc = std::move(*next);
        break;
      }
      default: {
        bool taken = false;
        auto next = serveRestart(ctx, restart, taken);
        // A failed start or a withdrawn request leaves the current Falco running.
        if (!next) break;
        // Start the new Falco before stopping the old one, so detection has no gap.
        terminate(proc);
        proc = std::move(*next);
        delay = timings_.BaseRestartDelay;
        break;
      }
    }
  }
}

// Runs while no Falco is alive. The outer loop arms a new timer, and the inner loop keeps the same
// one across withdrawn requests, so those cannot prolong the wait. The delay is a copy, so
// doubling it here does not change the one in supervise.
std::optional<Manager::procHandle> Manager::respawnAfter(const base::Context& ctx, std::chrono::nanoseconds delay,
                                                         RestartQueue& restart) {
  for (;;) {
    base::Timer timer(delay, clock_);
    bool restartTimer = false;
    while (!restartTimer) {
      switch (base::SelectFirst({&ctx.DoneEvent(), &timer, &restart.Readable()})) {
        case 0:
          return std::nullopt;
        case 1: {
          // This also fails if the context has just ended; the next select then sees that and
          // returns.
          auto proc = startProcess(ctx);
          if (proc) return std::move(*proc);
          delay = std::min(delay * 2, timings_.MaxRestartDelay);
          base::Logf("Failed to restart Falco: {}, retrying in {}", proc.error().Text(), base::FormatDuration(delay));
          restartTimer = true;
          break;
        }
        default: {
          bool taken = false;
          auto proc = serveRestart(ctx, restart, taken);
          if (proc) return proc;
          // A failed requested start waits the same delay again, in full; a request that was withdrawn
          // before it was taken changes nothing.
          restartTimer = taken;
          break;
        }
      }
    }
  }
}

// Returns only once the process has exited: SIGTERM first, then SIGKILL after the grace period,
// which a process cannot catch or ignore.
void Manager::terminate(procHandle& proc) {
  if (!proc.cmd) return;
  (void)proc.cmd->Signal(SIGTERM);
  base::Timer grace(timings_.TerminateGrace, clock_);
  if (base::SelectFirst({&proc.cmd->Exited(), &grace}) == 0) return;
  base::Logf("Falco (pid {}) ignored SIGTERM, killing", proc.cmd->Pid());
  (void)proc.cmd->Signal(SIGKILL);
  base::SelectFirst({&proc.cmd->Exited()});
}

void Manager::Stop() {
  base::CancelFunc cancel;
  std::shared_ptr<base::Event> done;
  {
    // Copy under the lock but wait outside it, because the supervising task needs mu_ to finish
    // and would otherwise deadlock with this wait.
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  if (!cancel) return;
  cancel();
  base::SelectFirst({done.get()});
}

// Both files are written before the restart so that the new process reads them. A failed write
// returns early and leaves Falco running as it was.
base::Result<> Manager::UpdateConfig(const base::Context& ctx, const std::vector<std::string>& rules,
                                     const std::vector<ThreatDetectionException>& exceptions) {
  if (auto r = writeRulesOverride(paths_, rules); !r) return base::Fail("failed to write rules override", r.error());
  if (auto r = writeExceptionsOverride(paths_, exceptions); !r)
    return base::Fail("failed to write exceptions override", r.error());
  return requestRestart(ctx);
}

// ctx limits only the wait to hand the request over, not the wait for its answer.
base::Result<> Manager::requestRestart(const base::Context& ctx) {
  std::shared_ptr<RestartQueue> restart;
  {
    std::lock_guard lock(mu_);
    // started_ alone is not enough: Start sets it before launch has created the queue.
    if (!started_ || !done_) return base::Fail("falco manager is not running");
    restart = restart_;
  }
  // Room for one answer lets the supervisor reply without waiting for this thread.
  auto reply = std::make_shared<Reply>(1);
  if (auto sent = restart->Send(ctx, reply); !sent) {
    // The queue closes when supervision ends, before its done signal fires.
    if (sent.error().Is(base::Code::kClosed)) return base::Fail("falco manager is not running");
    return base::Fail(sent.error());
  }
  // Once handed over, the answer always comes.
  auto answer = reply->Recv(base::Background());
  // The outer error is a failure of the channel; the inner result is the outcome of the restart.
  if (!answer) return base::Fail(answer.error());
  return *answer;
}

base::Result<bool> kernelSupportsModernEBPF(std::string_view procVersion) {
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string text(procVersion);
  int major = 0, minor = 0;
  if (std::sscanf(text.c_str(), "Linux version %d.%d", &major, &minor) != 2)
    return base::Fail("failed to parse kernel version from /proc/version",
                      base::Error("input does not match format", base::Code::kInvalid));
  // Accepts 5.8 and later: 5.15 passes on the minor number, 6.1 on the major alone, and 5.4 is
  // refused.
  return major > 5 || (major == 5 && minor >= 8);
}

base::Result<bool> KernelSupportsModernEBPF() {
  auto text = base::ReadFile("/proc/version");
  if (!text) return base::Fail("failed to read /proc/version", text.error());
  return kernelSupportsModernEBPF(*text);
}

}  // namespace orv::falco
