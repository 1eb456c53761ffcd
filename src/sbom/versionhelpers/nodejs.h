#pragma once

// The Node.js family: the "node" binary.

#include <string>
#include <string_view>
#include <vector>

#include "sbom/utils.h"

#include "sbom/versionhelpers/artifact.h"
#include "sbom/versionhelpers/old_versions.h"

namespace orv::sbom::versionhelpers::nodejs {

// The binary's "version" as it stands (even empty) for a "binary" artifact named "node", with a log
// line; empty for anything else. The view points into the artifact.
std::string_view GetRelevantArtifactVersion(Value artifact);
// The same without logging: the version and the line GetRelevantArtifactVersion would log.
Found FindRelevantArtifactVersion(const ArtifactData& artifact);
// Every version not equal to the latest, in input order, duplicates kept.
std::vector<std::string> GetOldVersions(const std::vector<std::string>& versions, std::string_view latest);
// True when the artifact is a family member whose non-empty version is an old one (logs like
// GetRelevantArtifactVersion).
bool IsOldVersion(Value artifact, const OldVersions& oldVersions);
// The same for what FindRelevantArtifactVersion found (logs nothing).
bool IsOldVersion(const Found& found, const OldVersions& oldVersions);

}  // namespace orv::sbom::versionhelpers::nodejs
