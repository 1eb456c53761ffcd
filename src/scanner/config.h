#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "scanner/exec/host_sizing.h"
#include "scanner/exec/scan_settings.h"
#include "scanner/flags.h"

namespace orv::scanner {

// Where loadConfig reads its files; the installed locations unless a test says otherwise.
struct ConfigFiles {
  std::filesystem::path Config;
  std::filesystem::path Token;
  std::filesystem::path VmType;
  std::filesystem::path Output;
  std::filesystem::path CloudUrl;
  static ConfigFiles Installed();
};

// Everything loadConfig consults besides the files.
struct ConfigInputs {
  ConfigFiles Files = ConfigFiles::Installed();
  std::vector<std::string> Args;  // the command line without the program name
  const exec::Host* Host = nullptr;  // required
  std::function<base::Result<std::string>()> SystemHostname;
  std::function<exec::OSConfig(const exec::Config&)> LoadCloudConfig;
  // Runs just before a help request or a rejected command line ends the process, so that the run can
  // take back what it made before it knew it would not scan (its log file). Optional.
  std::function<void()> BeforeUsageExit;
};

// Settles the configuration from config.json, the command line, the install-time files and the cloud's
// scan settings, and logs its summary. A command line the flags reject ends the process (status 2; the
// help flags, status 0). Blocks on files and the cloud; main thread, once, before any task starts.
base::Result<> loadConfig(const ConfigInputs& in, exec::Config& config, exec::OSConfig& osConfig);

// Reads and decodes config.json into a new record: the read error or the decoder's error unchanged.
base::Result<exec::Config> loadJsonConfig(const std::filesystem::path& path);

// The scanner's ten flags, and -version.
FlagSet scannerFlags();
// Whether the command line asks for the version alone: it parses and sets -version.
bool versionRequested(const std::vector<std::string>& args);
// Copies the given flags into config: non-empty texts, true booleans and numbers above 0.
void applyFlags(const FlagSet& flags, exec::Config& config);
// Parses args and applies them; prints the problem and usage on standard error and ends the process
// with status 2 when rejected, or prints usage and ends it with status 0 for -h/-help. beforeExit, when
// set, runs just before the process ends.
void loadCommandLineConfig(const std::vector<std::string>& args, exec::Config& config,
                           const std::function<void()>& beforeExit = {});

// Applies the install-time files and checks the API key ("token not set at install time").
base::Result<> loadInstallTimeConfig(const ConfigFiles& files, exec::Config& config);

// Puts "." before every exclusion that begins with "/".
void normaliseExcludes(std::vector<std::string>& excludes);
// The steps after the cloud settings: cloud and built-in exclusions, debug, time limit, derived URLs.
void completeConfig(exec::Config& config, const exec::OSConfig& osConfig);

// The system's host name, or "failed to get hostname: <cause>".
base::Result<std::string> systemHostname();

}  // namespace orv::scanner
