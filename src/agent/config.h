#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/install.h"

namespace orv::agent {

inline constexpr int64_t kDefaultProxyPort = 8241;
// loadConfig's error when the token file holds no token (empty, or the installer's placeholder).
inline constexpr std::string_view kTokenNotSet = "token not set at install time";

// Where the installer left the agent's files.
struct Paths {
  std::filesystem::path InstallDir{install::kInstallDir};
  std::filesystem::path Token() const { return InstallDir / install::kTokenFile; }
  std::filesystem::path ConfigFile() const { return InstallDir / install::kConfigFile; }
  std::filesystem::path Falco() const { return InstallDir / install::kFalcoDir; }
};

// The agent's part of config.json.
struct Config {
  std::string Hostname;           // "hostname"
  int64_t FalcoProxyPort = 0;     // "falco_proxy_port"
  std::string ThreatEventsUrl;    // "threat_events_url"
  std::string HeartbeatUrl;       // "heartbeat_url"
};

// The process-wide values loadConfig settles once, before any task starts; read without locks after.
struct Settings {
  Config Cfg;
  std::string Token;
  std::string Hostname;  // the effective host name
};

// The cloud's endpoint names; the build fixes them.
struct Endpoints {
  std::string HeartbeatHost;
  std::string HeartbeatDomain;
  std::string EventsHost;
  std::string EventsDomain;
  std::string GovDomain;
  static Endpoints FromBuild();
};

// Reads the token and the optional config.json and fills in every default. Errors: "failed to read
// token: ...", "token not set at install time", "failed to parse config.json: ...", "failed to get
// hostname: ...". Blocking file reads; call once from run().
base::Result<Settings> loadConfig(const Paths& paths, const Endpoints& endpoints,
                                  const std::function<base::Result<std::string>()>& systemHostname);

}  // namespace orv::agent
