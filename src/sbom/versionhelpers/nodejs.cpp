#include "sbom/versionhelpers/nodejs.h"

#include "base/logger.h"
#include "sbom/utils.h"

namespace orv::sbom::versionhelpers::nodejs {

std::string_view GetRelevantArtifactVersion(Value artifact) {
  ArtifactData a = GetArtifactDataFromMap(artifact);
  if (a.Type != "binary" || a.Name != "node") return {};
  base::Logf("Got Node.js binary artifact with version: {}", a.Version);
  return a.Version;
}

std::vector<std::string> GetOldVersions(const std::vector<std::string>& versions, std::string_view latest) {
  return AllButLatest(versions, latest);
}

bool IsOldVersion(Value artifact, const OldVersions& oldVersions) {
  std::string_view v = GetRelevantArtifactVersion(artifact);
  return !v.empty() && oldVersions.Contains(v);
}

}  // namespace orv::sbom::versionhelpers::nodejs
