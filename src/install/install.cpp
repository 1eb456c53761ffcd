#include "install/install.h"

#include "base/files.h"
#include "base/strings.h"

namespace orv::install {

std::filesystem::path InstallPath(std::string_view name) { return std::filesystem::path(kInstallDir) / name; }

std::filesystem::path LogPath(std::string_view name) { return std::filesystem::path(kLogDir) / name; }

bool TokenUnset(std::string_view token) { return token.empty() || token == kEmptyToken; }

base::Result<std::string> ReadValueFile(const std::filesystem::path& path) {
  // Installed files are plain files; a FIFO or device in their place is unusable, and must not hang the run.
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  return base::TrimSpace(*text);
}

std::string ReadValueFileOr(const std::filesystem::path& path, const std::string& fallback) {
  auto value = ReadValueFile(path);
  if (!value || value->empty() || value->starts_with("empty_")) return fallback;
  return *value;
}

std::string RegionHostSuffix(std::string_view token, std::string_view baseDomain, std::string_view govDomain) {
  // Tested in this order; "ORV_CI_US_" cannot catch a government token, whose next letter is "G".
  struct Region {
    std::string_view prefix;
    std::string_view label;  // empty: the government domain follows the dot directly
  };
  static constexpr Region kRegions[] = {
      {"ORV_CI_ME_", "me"},
      {"ORV_CI_US_", "us"},
      {"ORV_CI_USGOV_", ""},
      {"ORV_CI_AU_", "au"},
  };
  for (const Region& r : kRegions) {
    if (!token.starts_with(r.prefix)) continue;
    if (r.label.empty()) return "." + std::string(govDomain);
    return "." + std::string(r.label) + "." + std::string(baseDomain);
  }
  return "." + std::string(baseDomain);
}

}  // namespace orv::install
