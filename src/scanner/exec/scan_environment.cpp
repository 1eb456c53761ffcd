#include "scanner/exec/scan_environment.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace orv::scanner::exec {
namespace {

constexpr uint64_t kMemoryLimitCap = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// Names compared in upper case, so the token is withheld whatever letter case the variable has.
constexpr std::array<std::string_view, 1> kWithheld{"ORVANE_TOKEN"};

bool withheld(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kWithheld.begin(), kWithheld.end(), upper) != kWithheld.end();
}

}  // namespace

std::vector<std::string> scanEnvironment(const Host& host) {
  std::vector<std::string> out;
  for (const std::string& entry : host.Environ()) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && withheld(std::string_view(entry).substr(0, eq))) continue;
    out.push_back(entry);
  }
  return out;
}

std::string GetScanMemoryLimit(const Host& host) {
  uint64_t total = host.TotalMemory();
  auto limit = static_cast<uint64_t>(static_cast<double>(total) * 0.8);
  limit = limit == 0 ? kMemoryLimitCap : std::min(limit, kMemoryLimitCap);
  return std::to_string(limit / kMiB) + "MiB";
}

std::vector<std::string> GetMaxProcsEnv(const Config& config, const Host& host) {
  // An inherited GOMAXPROCS reaches the child unchanged.
  if (!envValue(host.Environ(), "GOMAXPROCS").empty()) return {};
  return {"GOMAXPROCS=" + std::to_string(GetCPUAllowance(config, host))};
}

std::vector<std::string> GetGCTraceEnv(const Host& host) {
  std::string_view godebug = envValue(host.Environ(), "GODEBUG");
  if (godebug.empty()) return {"GODEBUG=gctrace=1"};
  // Whatever trace setting the scanner inherited is left alone, even one that turns the trace off.
  if (godebug.find("gctrace=") != std::string_view::npos) return {};
  return {"GODEBUG=" + std::string(godebug) + ",gctrace=1"};
}

std::vector<std::string> GetSyftLogEnv(bool diagnostics, const Host& host) {
  if (!diagnostics || !envValue(host.Environ(), "SYFT_LOG_LEVEL").empty()) return {};
  return {"SYFT_LOG_LEVEL=trace"};
}

std::vector<std::string> BuildScanEnvironment(const std::string& memoryLimit, bool diagnostics,
                                              const Config& config, const Host& host) {
  std::vector<std::string> env = scanEnvironment(host);
  env.push_back("GOMEMLIMIT=" + memoryLimit);
  for (std::string& e : GetMaxProcsEnv(config, host)) env.push_back(std::move(e));
  for (std::string& e : GetGCTraceEnv(host)) env.push_back(std::move(e));
  for (std::string& e : GetSyftLogEnv(diagnostics, host)) env.push_back(std::move(e));
  return env;
}

std::vector<std::string> LaunchEnvironment(const std::vector<std::string>& env) {
  // Walk from the end so the last entry of each name is the one kept, then restore the order.
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry = *it;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      out.push_back(*it);
      continue;
    }
    if (!seen.insert(entry.substr(0, eq)).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace orv::scanner::exec
