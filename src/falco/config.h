#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::falco {

// The first line of every file the agent writes for Falco (55 bytes with its line feed).
inline constexpr std::string_view kManagedHeader = "# Managed by Orvane VM Agent \u2014 do not edit manually.\n";

// Where the agent keeps Falco's configuration. The program always uses the default directory; tests point
// it at a temporary one.
struct FalcoPaths {
  std::filesystem::path ConfigDir = "/etc/orvane/threat-detection";

  std::filesystem::path ConfigFragmentsDir() const { return ConfigDir / "config.d"; }
  std::filesystem::path RulesFragmentsDir() const { return ConfigDir / "rules.d"; }
  std::filesystem::path MainConfig() const { return ConfigDir / "falco.yaml"; }
  std::filesystem::path HTTPOutputConfig() const { return ConfigFragmentsDir() / "orvane-http-output.yaml"; }
  std::filesystem::path RulesFile() const { return ConfigDir / "falco_rules.yaml"; }
  std::filesystem::path RulesOverride() const { return ConfigFragmentsDir() / "orvane-rules-override.yaml"; }
  std::filesystem::path ExceptionsFile() const { return RulesFragmentsDir() / "orvane-exceptions.yaml"; }
};

// The rules file carried in the binary, written out unchanged on every start.
std::string_view BundledRules();

// Creates the three directories and rewrites all five files: no rule enabled, only the built-in exception.
// Stops at the first failure. Blocking file I/O; called by the manager's Start.
base::Result<> ensureFalcoConfig(const FalcoPaths& paths, int64_t proxyPort, const std::string& pluginPath);

// The individual files; each is built in memory and written whole (0644). The error names the path.
base::Result<> writeMainConfig(const FalcoPaths& paths, const std::string& pluginPath);
base::Result<> writeHTTPOutputConfig(const FalcoPaths& paths, int64_t proxyPort);
// Disables every rule, then enables each listed rule by its exact name, in list order.
base::Result<> writeRulesOverride(const FalcoPaths& paths, const std::vector<std::string>& ruleNames);

// The texts of those files, for tests and fuzzing.
std::string mainConfigText(const std::string& pluginPath);
std::string httpOutputConfigText(int64_t proxyPort);
std::string rulesOverrideText(const std::vector<std::string>& ruleNames);

}  // namespace orv::falco
