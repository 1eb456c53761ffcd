#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::scanner::exec {

// The scanner's configuration. The driver fills it from config.json, the command line, the install-time
// files and the cloud's scan settings, once, before any task starts; afterwards it is read-only.
struct Config {
  std::string ApiKey;
  std::string VmType;
  std::string Output;
  std::string Hostname;
  std::string SelectCatalogers;
  std::string CloudUrl;
  std::vector<std::string> Exclude;
  bool Debug = false;
  bool Diagnostics = false;
  int64_t TimeoutInMin = 0;
  int64_t MaxCPUs = 0;  // below 1: the default share of the host
  std::string ApiUrl;
  std::string ViewResultsUrl;
};

// The cloud's scan settings, or the local defaults when the cloud cannot be asked.
struct OSConfig {
  std::vector<std::string> DefaultExcludes;   // "exclude"
  std::vector<std::string> OSCatalogers;      // "os_catalogers"
  std::vector<std::string> RemoveCatalogers;  // "remove_catalogers"
  std::vector<std::string> AddCatalogers;     // "add_catalogers"
};

}  // namespace orv::scanner::exec
