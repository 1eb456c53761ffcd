#pragma once

// The install contract both programs share: where the installer puts the release and its logs, which
// files it writes there, how a one-value file is read, and which cloud region a token names.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orv/build_settings.h"

namespace orv::install {

// The release; CMake's project() is its only source.
inline constexpr std::string_view kVersion = settings::kVersion;

// Compiled in; nothing at run time moves them.
inline constexpr std::string_view kInstallDir = settings::kInstallDir;
inline constexpr std::string_view kLogDir = settings::kLogDir;

// Files and folders the installer leaves in kInstallDir.
inline constexpr std::string_view kTokenFile = ".token";
inline constexpr std::string_view kVmTypeFile = ".vmtype";
inline constexpr std::string_view kOutputFile = ".output";
inline constexpr std::string_view kCloudUrlFile = ".cloudurl";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kSyftProgram = "syft";
inline constexpr std::string_view kFalcoDir = "falco";

// What the scanner keeps in kLogDir: its run logs and reports named after this prefix, and the reports
// folder of the current run.
inline constexpr std::string_view kScannerLogPrefix = "orvane-scanner";
inline constexpr std::string_view kReportsFolder = "reports";

// kInstallDir / name, or kLogDir / name.
std::filesystem::path InstallPath(std::string_view name);
std::filesystem::path LogPath(std::string_view name);

// What the installer writes into the token file when it was given no token.
inline constexpr std::string_view kEmptyToken = "empty_token";

// True when the token is missing: empty or the installer's placeholder.
bool TokenUnset(std::string_view token);

// A one-value file's content without surrounding white space, or the read error.
base::Result<std::string> ReadValueFile(const std::filesystem::path& path);
// The file's value when usable (readable, not empty, not an "empty_" placeholder), else fallback.
std::string ReadValueFileOr(const std::filesystem::path& path, const std::string& fallback);

// The host-name suffix of the token's cloud region: ".me.", ".us." or ".au." before baseDomain, "." before
// govDomain for a government token, else "." before baseDomain. Pure.
std::string RegionHostSuffix(std::string_view token, std::string_view baseDomain, std::string_view govDomain);

}  // namespace orv::install
