#pragma once

#include <string_view>

#include "scanner/exec/scan_settings.h"

namespace orv::scanner {

// Fixed locations, compiled in; nothing at run time changes them.
inline constexpr std::string_view kVersion = "1.5.3";
inline constexpr std::string_view kInstallDir = exec::kInstallDir;
inline constexpr std::string_view kTokenPath = "/opt/orvane-scanner-1.5.3/.token";
inline constexpr std::string_view kVmTypePath = "/opt/orvane-scanner-1.5.3/.vmtype";
inline constexpr std::string_view kOutputPath = "/opt/orvane-scanner-1.5.3/.output";
inline constexpr std::string_view kCloudUrlPath = "/opt/orvane-scanner-1.5.3/.cloudurl";
inline constexpr std::string_view kConfigPath = "/opt/orvane-scanner-1.5.3/config.json";
inline constexpr std::string_view kLogDir = "/var/log/orvane-scanner-1.5.3";
inline constexpr std::string_view kLogBasePath = "/var/log/orvane-scanner-1.5.3/orvane-scanner";
inline constexpr std::string_view kReportsDir = "/var/log/orvane-scanner-1.5.3/reports";

// The API key under which a failed submission is no failure.
inline constexpr std::string_view kMockApiKey = "ZEPHYR_DRYRUN_KEY";

}  // namespace orv::scanner
