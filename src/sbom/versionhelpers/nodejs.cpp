/*
 * Recognises the Node.js binary among artifacts and tells whether its version is an old one;
 * finding is kept apart from logging, so a caller holding a Found can test it without a second log
 * line.
 */
#include "sbom/versionhelpers/nodejs.h"

#include "sbom/utils.h"

namespace orv::sbom::versionhelpers::nodejs {

// Both type and name must match: an npm package also called "node" is not the runtime.
Found FindRelevantArtifactVersion(const ArtifactData& a) {
  if (a.Type != "binary" || a.Name != "node") return {};
  return Found("Got Node.js binary artifact with version:", a.Version);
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

}  // namespace orv::sbom::versionhelpers::nodejs
