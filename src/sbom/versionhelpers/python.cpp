#include "sbom/versionhelpers/python.h"

#include "base/logger.h"
#include "sbom/utils.h"

namespace orv::sbom::versionhelpers::python {
namespace {

std::string_view baseVersion(std::string_view version) {
  version = version.substr(0, version.find('-'));
  return version.substr(0, version.find('~'));
}

}  // namespace

std::string_view GetRelevantArtifactVersion(Value artifact) {
  ArtifactData a = GetArtifactDataFromMap(artifact);
  std::string_view text;
  bool binary = false;
  if (a.Type == "binary" && a.Name == "python") {
    text = "Got Python binary artifact with version:";
    binary = true;
  } else if (a.Type == "rpm" && a.Name == "python3") {
    text = "Got Python 3 RPM artifact with version:";
  } else if (a.Type == "deb" && a.Name == "python") {
    text = "Got Python 2 DEB artifact with version:";
  } else if (a.Type == "deb" && (a.Name == "python3" || a.Name.starts_with("python3."))) {
    text = "Got Python 3 DEB artifact with version:";
  } else if (a.Type == "deb" && a.Name.starts_with("python2.")) {
    text = "Got Python 2 DEB artifact with version:";
  } else if (a.Type == "rpm" && a.Name == "python38") {
    text = "Got Python 38 RPM artifact with version:";
  } else {
    return {};
  }
  std::string_view version = binary ? a.Version : baseVersion(a.Version);
  base::Logf("{} {}", text, version);
  return version;
}

std::vector<std::string> GetOldVersions(const std::vector<std::string>& versions, std::string_view latest) {
  return AllButLatest(versions, latest);
}

bool IsOldVersion(Value artifact, const OldVersions& oldVersions) {
  std::string_view v = GetRelevantArtifactVersion(artifact);
  return !v.empty() && oldVersions.Contains(v);
}

}  // namespace orv::sbom::versionhelpers::python
