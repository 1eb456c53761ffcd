#pragma once

// The Linux kernel family: kernel artifacts, module and image packages named after a kernel version, and
// RPMs built from a kernel source package.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sbom/utils.h"

#include "sbom/versionhelpers/artifact.h"
#include "sbom/versionhelpers/old_versions.h"

namespace orv::sbom::versionhelpers::linuxkernel {

inline constexpr std::array<std::string_view, 8> kKernelArchSuffixes = {
    ".x86_64", ".aarch64", ".ppc64le", ".s390x", ".i686", ".armv7l", ".armv7hl", ".noarch"};

// "type" is "rpm" and metadata.sourceRpm names a kernel source package (kernel-, kernel-rt-, ...
// followed by a digit).
bool IsKernelDerivedRPM(Value artifact);
bool IsKernelDerivedRPM(const Artifact& artifact);

// The version without its architecture suffixes.
std::string_view normalizeKernelVersion(std::string_view version);

// The kernel version the artifact stands for, or empty when it is not part of the family. Logs one line
// for every family member. The view points into the artifact.
std::string_view GetRelevantArtifactVersion(Value artifact);
// The same without logging: the version and the line GetRelevantArtifactVersion would log.
Found FindRelevantArtifactVersion(const Artifact& artifact);

// Every version but the latest (with or without its flavour suffix); a flavoured version is followed by
// its unflavoured form. Input order, duplicates kept.
std::vector<std::string> GetOldVersions(const std::vector<std::string>& versions, std::string_view latest);

// True when the artifact's normalised "version" is an old version or begins with one followed by ".".
// Asked of every artifact, whatever its type. Does not log.
bool IsOldVersion(Value artifact, const OldVersions& oldVersions);
bool IsOldVersion(const Artifact& artifact, const OldVersions& oldVersions);

}  // namespace orv::sbom::versionhelpers::linuxkernel
