/*
 * Builds the agent's settings from the token file, an optional JSON file and a host name callback.
 * The token is read first because the default URLs depend on it: its region picks the domain. File
 * values come next, then defaults fill whatever is still zero or empty. The first failing step
 * ends the load with an error that names it.
 */
#include "agent/config.h"

#include "base/files.h"
#include "json/json.h"
#include "orv/build_settings.h"

namespace orv::agent {

// The initialiser is positional, so its order must match the field order of Endpoints.
Endpoints Endpoints::FromBuild() {
  return {settings::kAgentHeartbeatHost, settings::kAgentHeartbeatDomain, settings::kAgentEventsHost,
          settings::kAgentEventsDomain, settings::kAgentGovDomain};
}

base::Result<Settings> loadConfig(const Paths& paths, const Endpoints& endpoints,
                                  const std::function<base::Result<std::string>()>& systemHostname) {
  Settings s;
  auto token = install::ReadValueFile(paths.Token());
  if (!token) return base::Fail("failed to read token", token.error());
  s.Token = std::move(*token);
  // The separate kUnset code lets a caller tell a missing token from a read failure without
  // comparing text.
  if (install::TokenUnset(s.Token)) return base::Fail(base::Error(std::string(kTokenNotSet), base::Code::kUnset));

  // The configuration file is optional: any read failure means an all-empty record.
  if (auto text = base::ReadFile(paths.ConfigFile())) {
    auto doc = json::ParseJson(*text);
    if (!doc) return base::Fail("failed to parse config.json", doc.error());
    json::JsonObjectDecoder d(doc->Root(), "config");
    d.String("hostname", s.Cfg.Hostname)
        .Int("falco_proxy_port", s.Cfg.FalcoProxyPort)
        .String("threat_events_url", s.Cfg.ThreatEventsUrl)
        .String("heartbeat_url", s.Cfg.HeartbeatUrl);
    if (auto r = d.Finish(); !r) return base::Fail("failed to parse config.json", r.error());
  }

  // Zero stands for both an absent and an explicit 0 port; other values, negative ones included,
  // pass unchanged.
  if (s.Cfg.FalcoProxyPort == 0) s.Cfg.FalcoProxyPort = kDefaultProxyPort;
  if (s.Cfg.HeartbeatUrl.empty())
    s.Cfg.HeartbeatUrl = "https://" + endpoints.HeartbeatHost +
                         install::RegionHostSuffix(s.Token, endpoints.HeartbeatDomain, endpoints.GovDomain) +
                         "/api/vm/heartbeat";
  if (s.Cfg.ThreatEventsUrl.empty())
    s.Cfg.ThreatEventsUrl = "https://" + endpoints.EventsHost +
                            install::RegionHostSuffix(s.Token, endpoints.EventsDomain, endpoints.GovDomain) +
                            "/infra/v1/vm/threats";

  if (!s.Cfg.Hostname.empty()) {
    s.Hostname = s.Cfg.Hostname;
  } else {
    // Called only when the file names no host, so a failing lookup cannot stop an agent whose name
    // is configured.
    auto host = systemHostname();
    if (!host) return base::Fail("failed to get hostname", host.error());
    s.Hostname = *host;
  }
  return s;
}

}  // namespace orv::agent
