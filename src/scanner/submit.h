#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/compact_json.h"
#include "scanner/exec/scan_settings.h"

namespace orv::scanner {

// Posts the SBOM file to the cloud's upload URL with the machine's name, purpose and outbound address.
// Fails with the step that failed ("failed to get SBOM JSON: ...", "got non-200 http status code 500").
// Blocks for the upload; main thread.
base::Result<> submitSBOM(const std::filesystem::path& path, const exec::Config& config);

// submitSBOM with another bound on the upload (submitSBOM allows 30 minutes).
base::Result<> submitSBOMWithin(const std::filesystem::path& path, const exec::Config& config,
                                std::chrono::milliseconds limit);

// The SBOM file parsed as a JSON object: "failed to open SBOM file: ...", "failed to read SBOM file: ...",
// or "failed to unmarshal SBOM data: ..." (also when its top level is not an object).
base::Result<json::CompactJson> getSBOMJson(const std::filesystem::path& path);

// The local address the routing would use to reach the public internet. A UDP connect only chooses the
// route; nothing is sent. Fails when there is no route.
base::Result<std::string> getOutboundIP();
// The same, towards a given "address:port" ("[v6]:port" for IPv6).
base::Result<std::string> outboundIPTowards(std::string_view hostPort);

struct SubmissionFields {
  std::string VmName;
  std::string Purpose;
  std::string Ip;
};
// The compact upload body, members sorted at every depth, the SBOM embedded as an object. sizeHint (the
// SBOM file's size) lets the buffer be sized once.
base::Result<std::string> buildSubmissionBody(const SubmissionFields& fields, const json::CompactJson& sbom,
                                              std::size_t sizeHint);

}  // namespace orv::scanner
