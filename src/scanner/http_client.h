#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"
#include "scanner/exec/scan_settings.h"

namespace orv::scanner {

// A new HTTP client for requests to url, with the environment's proxy rule, logging which proxy url
// would use ("Using proxy ...", "No proxy detected ...", or "Proxy detection failed ..., connecting
// directly", in which case the client uses no proxy at all). Never fails; main thread.
std::unique_ptr<net::HttpClient> newHTTPClient(std::string_view url);

// The cloud's answer decoded into scan settings that replace the defaults as a whole.
base::Result<exec::OSConfig> decodeCloudConfig(std::string_view body);

// loadCloudConfig with another time limit.
exec::OSConfig loadCloudConfigWithin(const exec::Config& config, std::chrono::milliseconds limit);

}  // namespace orv::scanner
