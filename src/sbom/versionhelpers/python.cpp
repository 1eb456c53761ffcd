/*
 * Recognises Python interpreters by package type and name, and reduces distribution package
 * versions to the upstream number so that they compare equal across packages. The logging
 * functions wrap the silent finder, and old versions are matched by exact text.
 */
#include "sbom/versionhelpers/python.h"

#include "sbom/utils.h"

namespace orv::sbom::versionhelpers::python {
namespace {

// Cuts at the first "-", then at the first "~": "3.11.0~rc1-1~22.04" becomes "3.11.0~rc1", then
// "3.11.0". Without either mark find gives npos and the whole text stays.
std::string_view baseVersion(std::string_view version) {
  version = version.substr(0, version.find('-'));
  return version.substr(0, version.find('~'));
}

}  // namespace

Found FindRelevantArtifactVersion(const ArtifactData& a) {
  // Most artifacts are none of these: one look at the name's start rules them out.
  if (!a.Name.starts_with("python")) return {};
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
  // Only the binary keeps its version uncut, as it carries no package revision to drop:
  // "3.10.12-x" stays whole, while an RPM's "3.9.18-1.el9" gives "3.9.18".
  return Found(text, binary ? a.Version : baseVersion(a.Version));
}

std::string_view GetRelevantArtifactVersion(Value artifact) {
  Found found = FindRelevantArtifactVersion(GetArtifactDataFromMap(artifact));
  LogFound(found);
  return found.Version;
}

std::vector<std::string> GetOldVersions(const std::vector<std::string>& versions, std::string_view latest) {
  return AllButLatest(versions, latest);
}

bool IsOldVersion(Value artifact, const OldVersions& oldVersions) {
  std::string_view v = GetRelevantArtifactVersion(artifact);
  return !v.empty() && oldVersions.Contains(v);
}

bool IsOldVersion(const Found& found, const OldVersions& oldVersions) {
  return !found.Version.empty() && oldVersions.Contains(found.Version);
}

}  // namespace orv::sbom::versionhelpers::python
