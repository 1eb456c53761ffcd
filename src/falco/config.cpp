#include "falco/config.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "falco/exceptions.h"
#include "falco/falco_rules_data.h"

namespace orv::falco {

namespace {

// 26 lines; the two {} are the fragments directory and the container plugin, substituted as plain text.
constexpr std::string_view kMainConfigTemplate =
    "# Managed by Orvane VM Agent \u2014 do not edit manually.\n"
    "config_files:\n"
    "  - {}\n"
    "plugins:\n"
    "  - name: container\n"
    "    library_path: {}\n"
    "    init_config:\n"
    "      label_max_len: 100\n"
    "      with_size: false\n"
    "load_plugins: [container]\n"
    "json_output: true\n"
    "json_include_output_property: true\n"
    "append_output:\n"
    "  - suggested_output: true\n"
    "stdout_output:\n"
    "  enabled: false\n"
    "syslog_output:\n"
    "  enabled: false\n"
    "file_output:\n"
    "  enabled: false\n"
    "log_stderr: true\n"
    "log_syslog: false\n"
    "output_timeout: 2000\n"
    "# Bound the backlog if HTTP output stalls, new events are dropped when full.\n"
    "outputs_queue:\n"
    "  capacity: 1000\n";

}  // namespace

std::string_view BundledRules() { return std::string_view(kFalcoRulesData, sizeof kFalcoRulesData); }

std::string mainConfigText(const std::string& pluginPath) {
  return fmt::format(kMainConfigTemplate, FalcoPaths{}.ConfigFragmentsDir().string(), pluginPath);
}

std::string httpOutputConfigText(int64_t proxyPort) {
  return fmt::format("{}http_output:\n  enabled: true\n  url: \"http://localhost:{}/detection\"\n", kManagedHeader,
                     proxyPort);
}

std::string rulesOverrideText(const std::vector<std::string>& ruleNames) {
  std::string text(kManagedHeader);
  text += "rules:\n  - disable:\n      rule: \"*\"\n";
  for (const std::string& name : ruleNames) {
    text += "  - enable:\n      rule: ";
    text += base::Quote(name);
    text += '\n';
  }
  return text;
}

base::Result<> writeMainConfig(const FalcoPaths& paths, const std::string& pluginPath) {
  std::string text = fmt::format(kMainConfigTemplate, paths.ConfigFragmentsDir().string(), pluginPath);
  return base::WriteFile(paths.MainConfig(), text);
}

base::Result<> writeHTTPOutputConfig(const FalcoPaths& paths, int64_t proxyPort) {
  return base::WriteFile(paths.HTTPOutputConfig(), httpOutputConfigText(proxyPort));
}

base::Result<> writeRulesOverride(const FalcoPaths& paths, const std::vector<std::string>& ruleNames) {
  return base::WriteFile(paths.RulesOverride(), rulesOverrideText(ruleNames));
}

base::Result<> ensureFalcoConfig(const FalcoPaths& paths, int64_t proxyPort, const std::string& pluginPath) {
  for (const auto& dir : {paths.ConfigDir, paths.ConfigFragmentsDir(), paths.RulesFragmentsDir()})
    if (auto r = base::MkdirAll(dir); !r) return base::Fail(fmt::format("failed to create {}", dir.string()), r.error());
  if (auto r = writeMainConfig(paths, pluginPath); !r) return r;
  if (auto r = writeHTTPOutputConfig(paths, proxyPort); !r) return r;
  if (auto r = base::WriteFile(paths.RulesFile(), BundledRules()); !r)
    return base::Fail("failed to write bundled rules", r.error());
  if (auto r = writeRulesOverride(paths, {}); !r) return r;
  return writeExceptionsOverride(paths, {});
}

}  // namespace orv::falco
