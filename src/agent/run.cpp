#include "agent/run.h"

#include <csignal>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "agent/config.h"
#include "agent/detection.h"
#include "base/host.h"
#include "base/logger.h"
#include "base/select.h"
#include "base/signals.h"
#include "base/task.h"
#include "batchclient/client.h"
#include "heartbeat/heartbeat.h"
#include "falco/manager.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

std::string_view signalName(int signo) {
  switch (signo) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "unknown signal";
  }
}

// Fatal start-up errors end the agent at once, without the orderly shutdown.
[[noreturn]] void fatal(const std::string& line, int status = 1) {
  base::LogLine(line, base::LogPriority::kError);
  std::_Exit(status);
}

// ---- the start-up steps, in order; each ends the agent when it fails ----

Settings loadSettings(const Paths& paths) {
  auto loaded = loadConfig(paths, Endpoints::FromBuild(), base::HostName);
  if (!loaded) {
    // Without a token no restart can help: the unit does not restart on this status.
    fatal("Failed to load config: " + loaded.error().Text(), loaded.error().Is(base::Code::kUnset) ? kExitNoToken : 1);
  }
  return std::move(*loaded);
}

// The first SIGTERM or SIGINT logs its name and cancels the root context; later ones have no effect.
std::unique_ptr<base::SignalWatcher> watchSignals(const base::CancelFunc& cancelRoot, std::atomic<bool>& signalled) {
  auto watcher = base::SignalWatcher::Start([&signalled, cancel = cancelRoot](int signo) {
    if (signalled.exchange(true)) return;
    base::Logf("Received signal {}, shutting down", signalName(signo));
    cancel();
  });
  if (!watcher) fatal("Failed to watch signals: " + watcher.error().Text());
  return std::move(*watcher);
}

void checkKernel() {
  auto kernelOk = falco::KernelSupportsModernEBPF();
  if (!kernelOk) fatal("Failed to check kernel version: " + kernelOk.error().Text());
  if (!*kernelOk) fatal("Kernel does not meet minimum version for modern eBPF (>= 5.8)");
}

std::unique_ptr<falco::Manager> startFalco(const base::Context& managerCtx, const Paths& paths,
                                           const Settings& settings) {
  auto manager = falco::NewManager(paths.Falco().string(), settings.Cfg.FalcoProxyPort);
  if (auto r = manager->Start(managerCtx); !r) fatal("Failed to start Falco: " + r.error().Text());
  return manager;
}

// The batch client that uploads threat events; Falco is stopped first when it cannot be made, so that it
// is not left behind as an orphan.
std::shared_ptr<intake::EventSender> newThreatSender(const Settings& settings, falco::Manager& manager) {
  auto client = batchclient::NewBatchClient({
      .Endpoint = settings.Cfg.ThreatEventsUrl,
      .Hostname = settings.Hostname,
      .MaxBatch = 100,
      .FlushEvery = 1s,
      .MaxConcurrentRequests = 3,
      .CompressionEnabled = true,
      .APIToken = settings.Token,
  });
  if (!client) {
    manager.Stop();
    fatal("Failed to create threat batch client: " + client.error().Text());
  }
  return std::move(*client);
}

}  // namespace

void runProxy(const base::Context& proxyCtx, intake::Proxy& proxy, const base::CancelFunc& cancelRoot,
              base::Chan<base::Result<>>& proxyResult) {
  base::Result<> result = proxy.Start(proxyCtx);
  bool failed = !result.has_value();
  // Logged before the result is handed over: a shutdown that ends on this result exits at once, and the
  // line must not be lost to that.
  if (failed) base::Logf("Falco proxy error: {}", result.error().Text());
  (void)proxyResult.TrySend(std::move(result));
  if (failed) cancelRoot();
}

base::Result<> shutdownRuntime(const base::Context& shutdownCtx, const base::Event& heartbeatDone,
                               const std::function<void()>& stopFalco, const base::CancelFunc& cancelProxy,
                               base::Chan<base::Result<>>& proxyResult, base::Task& task) {
  // Shared with the shutdown task, which may outlive this call when the limit passes first.
  auto outcome = std::make_shared<base::Chan<base::Result<>>>(1);
  task = base::Go("shutdown", [outcome, &heartbeatDone, stopFalco, cancelProxy, &proxyResult] {
    (void)heartbeatDone.Wait(base::Background());
    stopFalco();
    cancelProxy();
    auto result = proxyResult.Recv(base::Background());
    (void)outcome->TrySend(result ? std::move(*result) : base::Result<>(base::Fail(result.error())));
  });
  if (base::SelectFirst({&outcome->Readable(), &shutdownCtx.DoneEvent()}) == 1) {
    // The shutdown task goes on; the caller ends the process without waiting for it.
    return base::Fail(*shutdownCtx.Err());
  }
  task.Join();
  auto result = outcome->TryRecv();
  return std::move(*result);
}

int run() {
  base::SetLogDestinations({2});
  const Paths paths;
  const Settings settings = loadSettings(paths);
  base::Logf("Starting Orvane Runtime Agent v{}", install::kVersion);

  auto [root, cancelRoot] = base::WithCancel(base::Background());
  std::atomic<bool> signalled{false};
  const auto watcher = watchSignals(cancelRoot, signalled);
  checkKernel();
  // Falco outlives the root context until the shutdown stops it.
  auto [managerCtx, cancelManager] = base::WithCancel(base::Background());
  const auto manager = startFalco(managerCtx, paths, settings);
  std::vector<intake::Route> routes{{.Tag = "orvane:threat-detection",
                                     .Client = newThreatSender(settings, *manager),
                                     .IsEnabled = nullptr,
                                     .ShouldSkip = nullptr}};
  const auto proxy = intake::NewProxy(settings.Cfg.FalcoProxyPort, std::move(routes));

  // The proxy and the heartbeat run until the root context ends; either failing cancels it.
  auto [proxyCtx, cancelProxy] = base::WithCancel(base::Background());
  auto proxyResult = std::make_shared<base::Chan<base::Result<>>>(1);
  base::Task proxyTask = base::Go("proxy", [&, proxyResult] { runProxy(proxyCtx, *proxy, cancelRoot, *proxyResult); },
                                  cancelRoot);
  auto heartbeatDone = std::make_shared<base::Event>();
  heartbeat::Client heartbeatClient;
  base::Task heartbeatTask = base::Go(
      "heartbeat",
      [&, heartbeatDone] {
        runHeartbeat(root, managerCtx, *manager, [&](const base::Context& ctx) {
          return heartbeatClient.Send(ctx, settings.Cfg.HeartbeatUrl, settings.Token, settings.Hostname);
        });
        heartbeatDone->Fire();
      },
      cancelRoot);

  base::Logf("Runtime detection active: Falco and proxy on port {}", settings.Cfg.FalcoProxyPort);
  (void)base::SelectFirst({&root.DoneEvent()});

  // The orderly shutdown, within its limit.
  auto [shutdownCtx, cancelShutdown] = base::WithTimeout(base::Background(), kShutdownLimit);
  base::Task shutdownTask;
  auto result = shutdownRuntime(shutdownCtx, *heartbeatDone, [&] { manager->Stop(); }, cancelProxy, *proxyResult,
                                shutdownTask);
  if (!result) {
    base::Errorf("Runtime shutdown incomplete: {}", result.error().Text());
    // Tasks may still be blocked on a peer that does not answer; end now rather than wait for them.
    std::_Exit(1);
  }
  base::LogLine("Runtime shutdown complete");
  cancelShutdown();
  cancelProxy();
  cancelManager();
  cancelRoot();
  return 0;
}

}  // namespace orv::agent
