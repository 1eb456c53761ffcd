/*
 * Settles the scanner's configuration by layering several sources into one record. loadConfig
 * starts from the decoded config.json, lets flags overwrite it, then lets the install-time files
 * overwrite VM type, output and cloud URL, while the token file is a fallback for the key. After
 * that it normalises exclusions, looks up a missing host name, obtains the cloud's scan settings
 * and fills in defaults, limits and URLs. The order decides which source wins. Failures come back
 * as results, except that help and rejected flags end the process.
 */
#include "scanner/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "json/json.h"
#include "base/logger.h"
#include "base/strings.h"
#include "scanner/cloud.h"
#include "install/install.h"

namespace orv::scanner {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultTimeoutMin = 240;
constexpr int64_t kMaxTimeoutMin = 1440;

// Writes text whole to standard error; used only for the flag parser's messages.
void writeStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

ConfigFiles ConfigFiles::Installed() {
  using namespace install;
  return {InstallPath(kConfigFile), InstallPath(kTokenFile), InstallPath(kVmTypeFile), InstallPath(kOutputFile),
          InstallPath(kCloudUrlFile)};
}

base::Result<exec::Config> loadJsonConfig(const fs::path& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = json::ParseJson(*text);
  if (!doc) return base::Fail(doc.error());
  const boost::json::value& root = doc->Root();
  // A file holding only null decodes to no record at all; it is as unusable as any other non-object.
  if (root.is_null()) return base::Fail(base::Error("config file holds null instead of a JSON object", base::Code::kInvalid));
  if (!root.is_object())
    return base::Fail(base::Error(fmt::format("cannot decode {} into the configuration, which must be an object",
                                              json::JsonKindName(root)),
                                  base::Code::kInvalid));
  exec::Config config;
  // Decoded apart from config, so that a list that was not given leaves config.Exclude at its
  // default.
  std::optional<std::vector<std::string>> exclude;
  json::JsonObjectDecoder d(root, "config");
  d.String("api_key", config.ApiKey)
      .String("vm_type", config.VmType)
      .String("output", config.Output)
      .String("hostname", config.Hostname)
      .String("select_catalogers", config.SelectCatalogers)
      .String("cloud_url", config.CloudUrl)
      .StringList("exclude", exclude)
      .Bool("debug", config.Debug)
      .Bool("diagnostics", config.Diagnostics)
      .Int("timeout_minutes", config.TimeoutInMin)
      .Int("max_cpus", config.MaxCPUs);
  // The calls above report nothing themselves; a wrong type, such as a quoted "30" for
  // timeout_minutes, surfaces here.
  if (auto r = d.Finish(); !r) return base::Fail(r.error());
  if (exclude) config.Exclude = std::move(*exclude);
  return config;
}

FlagSet scannerFlags() {
  using Kind = FlagSet::Kind;
  FlagSet flags("orvane-scanner");
  flags.Define("api-key", Kind::kText, "API key for authentication");
  flags.Define("vm-type", Kind::kText, "Type of the virtual machine");
  flags.Define("output", Kind::kText, "Scanning output: stdout, stderr, none");
  flags.Define("hostname", Kind::kText, "Hostname of the machine");
  flags.Define("select-catalogers", Kind::kText, "Comma-separated list of catalogers to use");
  flags.Define("debug", Kind::kBool, "Log every task the scan runs, to diagnose a scan that does not finish");
  flags.Define("diagnostics", Kind::kBool,
               "Explain this scan: where its time went, and what to change if it took too long");
  flags.Define("timeout-minutes", Kind::kInt, "Maximum duration of a single scan");
  flags.Define("max-cpus", Kind::kInt,
               "How many processors the scan may use, overriding the share of the host it is normally allowed");
  flags.Define("cloud-url", Kind::kText, "Override the Orvane cloud URL");
  // Answered before the run starts (versionRequested); listed here so that usage shows it.
  flags.Define("version", Kind::kBool, "Print the program's name and version, and exit");
  return flags;
}

// Parses into a flag set of its own, so no configuration is touched. A line such as "-version
// -no-such-flag" yields false and is left for loadCommandLineConfig to reject.
bool versionRequested(const std::vector<std::string>& args) {
  FlagSet flags = scannerFlags();
  // A command line that does not parse is not a version request; the run rejects it later, as usual.
  return flags.Parse(args).outcome == FlagSet::Outcome::kParsed && flags.Bool("version");
}

// An empty text or a number of 0 or below counts as not given, so a flag cannot clear a value from
// config.json: "-output=" keeps the file's output, and "-max-cpus -1" keeps its max_cpus.
void applyFlags(const FlagSet& flags, exec::Config& config) {
  auto text = [&](const char* name, std::string& field) {
    if (std::string v = flags.Text(name); !v.empty()) field = std::move(v);
  };
  text("api-key", config.ApiKey);
  text("vm-type", config.VmType);
  text("output", config.Output);
  text("hostname", config.Hostname);
  text("select-catalogers", config.SelectCatalogers);
  text("cloud-url", config.CloudUrl);
  // A flag can only switch a boolean on; false or absent leaves the file's value.
  if (flags.Bool("debug")) config.Debug = true;
  if (flags.Bool("diagnostics")) config.Diagnostics = true;
  if (int64_t v = flags.Int("timeout-minutes"); v > 0) config.TimeoutInMin = v;
  if (int64_t v = flags.Int("max-cpus"); v > 0) config.MaxCPUs = v;
}

void loadCommandLineConfig(const std::vector<std::string>& args, exec::Config& config,
                           const std::function<void()>& beforeExit) {
  FlagSet flags = scannerFlags();
  FlagSet::Parsed parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kParsed:
      applyFlags(flags, config);
      return;
    case FlagSet::Outcome::kHelp:
      writeStderr(flags.Usage());
      // std::exit does not unwind the stack, so destructors of the callers' locals do not run;
      // their cleanup has to go through this hook.
      if (beforeExit) beforeExit();
      std::exit(0);
    case FlagSet::Outcome::kRejected:
      writeStderr(parsed.problem + "\n" + flags.Usage());
      if (beforeExit) beforeExit();
      std::exit(2);
  }
}

base::Result<> loadInstallTimeConfig(const ConfigFiles& files, exec::Config& config) {
  // The token file only fills a key that neither config.json nor the flag gave.
  if (config.ApiKey.empty()) config.ApiKey = install::ReadValueFileOr(files.Token, "");
  // Checked after the fallback, so it covers a key from config.json, the flag or the token file. A
  // placeholder such as "empty_token" in config.json is not empty, so the token file is not
  // consulted and the check fails.
  if (install::TokenUnset(config.ApiKey)) return base::Fail("token not set at install time");
  // A usable install-time value beats both config.json and the flags.
  config.VmType = install::ReadValueFileOr(files.VmType, config.VmType);
  config.Output = install::ReadValueFileOr(files.Output, config.Output);
  config.CloudUrl = install::ReadValueFileOr(files.CloudUrl, config.CloudUrl);
  return {};
}

// Makes "/srv" into "./srv" and leaves patterns such as "*.iso" and empty strings alone. A second
// pass changes nothing, since the result no longer starts with a slash.
void normaliseExcludes(std::vector<std::string>& excludes) {
  for (std::string& e : excludes)
    if (e.starts_with('/')) e.insert(0, ".");
}

void completeConfig(exec::Config& config, const exec::OSConfig& osConfig) {
  config.Exclude.insert(config.Exclude.end(), osConfig.DefaultExcludes.begin(), osConfig.DefaultExcludes.end());
  // The scanner never scans its own install and log directories.
  config.Exclude.push_back(fmt::format(".{}/**", install::kInstallDir));
  config.Exclude.push_back(fmt::format(".{}/**", install::kLogDir));
  // Comes after file and flags have been merged, so "-debug=false" does not undo what diagnostics
  // switches on.
  if (config.Diagnostics) config.Debug = true;
  // An unset, zero or negative timeout becomes 240; 2000 is cut to 1440 with a log line; 1440
  // itself stays.
  if (config.TimeoutInMin < 1) {
    config.TimeoutInMin = kDefaultTimeoutMin;
  } else if (config.TimeoutInMin > kMaxTimeoutMin) {
    base::Logf("Timeout of {} minutes is longer than the {} minute maximum, using the maximum", config.TimeoutInMin,
               kMaxTimeoutMin);
    config.TimeoutInMin = kMaxTimeoutMin;
  }
  // Both URLs derive from the record, so the flags and install-time files must have been applied
  // before this point.
  config.ApiUrl = resolveBaseUrl(config, "bg") + "/api/integrations/vm_scan/uploadScanResult";
  config.ViewResultsUrl = resolveBaseUrl(config, "app") + "/virtual-machines";
}

base::Result<std::string> systemHostname() {
  // The extra byte leaves room for the terminating NUL after a name of the maximum length.
  char name[HOST_NAME_MAX + 1] = {};
  // This error names only the failed call; loadConfig puts "failed to get hostname" in front of
  // it.
  if (gethostname(name, sizeof name) != 0) return base::Fail(base::Error::FromErrno("gethostname", errno));
  return std::string(name);
}

base::Result<> loadConfig(const ConfigInputs& in, exec::Config& config, exec::OSConfig& osConfig) {
  auto loaded = loadJsonConfig(in.Files.Config);
  if (!loaded) return base::Fail(loaded.error());
  // Replaces the whole record, so nothing the caller or an earlier load left in config survives.
  config = std::move(*loaded);

  loadCommandLineConfig(in.Args, config, in.BeforeUsageExit);

  if (auto r = loadInstallTimeConfig(in.Files, config); !r) return r;

  normaliseExcludes(config.Exclude);

  if (config.Hostname.empty()) {
    auto name = in.SystemHostname ? in.SystemHostname() : systemHostname();
    if (!name) return base::Fail("failed to get hostname", name.error());
    config.Hostname = std::move(*name);
  }

  // The loader sees the key, host name and cloud URL already settled, but not the final timeout or
  // exclusions: completeConfig sets those afterwards, using the settings returned here.
  osConfig = in.LoadCloudConfig ? in.LoadCloudConfig(config) : loadCloudConfig(config);
  completeConfig(config, osConfig);

  const int64_t processors = in.Host->Processors();
  const int64_t allowance = exec::GetCPUAllowance(config, *in.Host);
  // The API key is kept out of this summary; a test checks the logged lines for it.
  base::LogLine("Configuration loaded:");
  base::Logf("- VM Type: {}", config.VmType);
  base::Logf("- Output: {}", config.Output);
  base::Logf("- Hostname: {}", config.Hostname);
  base::Logf("- Select Catalogers: {}", config.SelectCatalogers);
  base::Logf("- Scan Timeout: {} minutes", config.TimeoutInMin);
  base::Logf("- CPU Allowance: {} of {} processors", allowance, processors);
  base::Logf("- Debug: {}", config.Debug);
  base::Logf("- Diagnostics: {}", config.Diagnostics);
  return {};
}

}  // namespace orv::scanner
