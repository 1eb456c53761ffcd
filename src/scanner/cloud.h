#pragma once

#include <string>
#include <string_view>

#include "scanner/exec/scan_settings.h"

namespace orv::scanner {

// The base URL for a host label ("bg" for the API, "app" for the results page): the configured cloud
// URL without one trailing slash when set, else "https://<label>" and the API key's region suffix on
// the scanner's domains.
std::string resolveBaseUrl(const exec::Config& config, std::string_view label);

// The compiled-in scan settings used whenever the cloud's cannot be had.
exec::OSConfig getLocalDefaultConfig();

// Fetches the cloud's scan settings under one 10-second limit, falling back to the local defaults on
// any failure (logged once, naming the fallback). Never fails; blocks; main thread, during loadConfig.
exec::OSConfig loadCloudConfig(const exec::Config& config);

}  // namespace orv::scanner
