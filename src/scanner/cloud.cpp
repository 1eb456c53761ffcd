#include "scanner/cloud.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "net/http_client.h"
#include "json/json.h"
#include "base/logger.h"
#include "net/proxy_rule.h"
#include "base/task.h"
#include "scanner/http_client.h"

namespace orv::scanner {

namespace {

constexpr std::chrono::seconds kCloudConfigLimit{10};
// The settings are a few lists of patterns; an answer far beyond that is not read into memory.
constexpr size_t kMaxCloudConfigBytes = 16u << 20;

}  // namespace

std::unique_ptr<net::HttpClient> newHTTPClient(std::string_view url) {
  net::ProxyRule rule(net::ProxyEnv::FromEnvironment());
  net::HttpClientOptions options;
  options.ProxySettings = rule.Env();
  if (!net::ParseURL(url)) return std::make_unique<net::HttpClient>(options);
  auto proxy = rule.ProxyFor(url);
  if (!proxy) {
    base::Logf("Proxy detection failed for {}: {}, connecting directly", net::RedactPassword(url), proxy.error().Text());
    options.ProxyMode = net::HttpClientOptions::Proxy::kDirect;
    options.ProxySettings.reset();
  } else if (*proxy) {
    base::Logf("Using proxy {} for {}", (*proxy)->Redacted(), net::RedactPassword(url));
  } else {
    base::Logf("No proxy detected for {}, connecting directly", net::RedactPassword(url));
  }
  return std::make_unique<net::HttpClient>(options);
}

base::Result<exec::OSConfig> decodeCloudConfig(std::string_view body) {
  // Like a streaming decoder, only the first JSON value counts; null decodes to no settings at all.
  auto doc = json::ParseFirstJson(body);
  if (!doc) return base::Fail(doc.error());
  std::optional<std::vector<std::string>> exclude, osCatalogers, removeCatalogers, addCatalogers;
  json::JsonObjectDecoder d(doc->Root(), "cloud config");
  d.StringList("exclude", exclude)
      .StringList("os_catalogers", osCatalogers)
      .StringList("remove_catalogers", removeCatalogers)
      .StringList("add_catalogers", addCatalogers);
  if (auto r = d.Finish(); !r) return base::Fail(r.error());
  // The answer replaces the defaults as a whole: a missing or null list is an empty one.
  exec::OSConfig out;
  out.DefaultExcludes = exclude.value_or(std::vector<std::string>{});
  out.OSCatalogers = osCatalogers.value_or(std::vector<std::string>{});
  out.RemoveCatalogers = removeCatalogers.value_or(std::vector<std::string>{});
  out.AddCatalogers = addCatalogers.value_or(std::vector<std::string>{});
  return out;
}

exec::OSConfig loadCloudConfig(const exec::Config& config) { return loadCloudConfigWithin(config, kCloudConfigLimit); }

exec::OSConfig loadCloudConfigWithin(const exec::Config& config, std::chrono::milliseconds limit) {
  const std::string url =
      fmt::format("{}/api/integrations/vm_scan/getConfig?os={}", resolveBaseUrl(config, "bg"), "linux");
  base::Logf("Attempting to load configuration from cloud: {}", net::RedactPassword(url));
  // One limit covers connecting, the request, the answer and reading its body.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::Defer release{[&] { cancel(); }};

  if (auto parsed = net::ParseURL(url); !parsed) {
    base::Logf("Failed to create cloud config request: {}, using local defaults", parsed.error().Text());
    return getLocalDefaultConfig();
  }
  net::HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.Headers = {{"X-ORV-API-SECRET", config.ApiKey}};
  req.MaxBodyBytes = kMaxCloudConfigBytes;
  auto client = newHTTPClient(url);
  auto resp = client->Do(ctx, req);
  if (!resp) {
    base::Logf("Failed to fetch cloud config: {}, using local defaults", resp.error().Text());
    return getLocalDefaultConfig();
  }
  if (resp->Status != 200) {
    base::Logf("Cloud config returned non-200 status code {}, using local defaults", resp->Status);
    return getLocalDefaultConfig();
  }
  auto decoded = decodeCloudConfig(resp->Body);
  if (!decoded) {
    base::Logf("Failed to decode cloud config response: {}, using local defaults", decoded.error().Text());
    return getLocalDefaultConfig();
  }
  base::LogLine("Successfully loaded configuration from cloud");
  return std::move(*decoded);
}

}  // namespace orv::scanner
