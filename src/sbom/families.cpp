#include "sbom/versionhelpers/linuxkernel.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/logger.h"
#include "sbom/utils.h"

namespace orv::sbom::versionhelpers::linuxkernel {

namespace {

constexpr std::array<std::string_view, 1> kModulesPrefix = {"linux-modules-"};
constexpr std::array<std::string_view, 1> kExtraPrefix = {"extra-"};

const RE2& kernelSourceRpmPattern() {
  static const RE2 pattern(R"(^kernel(-rt|-debug|-zfcpdump|-uki-virt)?-\d)");
  return pattern;
}

bool isKernelSourceRpm(std::string_view source) {
  if (source.empty()) return false;
  return RE2::PartialMatch(re2::StringPiece(source.data(), source.size()), kernelSourceRpmPattern());
}

}  // namespace

bool IsKernelDerivedRPM(Value artifact) { return IsKernelDerivedRPM(ArtifactReader(artifact).Read(artifact)); }

bool IsKernelDerivedRPM(const Artifact& artifact) {
  return artifact.Data.Type == "rpm" && isKernelSourceRpm(artifact.Reader->SourceRpm(artifact.Object));
}

std::string_view normalizeKernelVersion(std::string_view version) {
  return RemoveSuffixes(version, kKernelArchSuffixes);
}

Found FindRelevantArtifactVersion(const Artifact& artifact) {
  const ArtifactData& a = artifact.Data;
  if (a.Type == "linux-kernel" && !a.Version.empty())
    return Found("Got Linux Kernel artifact with version:", normalizeKernelVersion(a.Version));
  if (a.Name.starts_with("linux-modules-")) {
    std::string_view v = RemovePrefixes(a.Name, kModulesPrefix);
    v = RemoveSuffixes(v, kKernelFlavourSuffixes);
    v = RemovePrefixes(v, kExtraPrefix);
    return Found("Got Linux modules/image with name:", v);
  }
  if (a.Name.starts_with("linux-image-") && a.Name.ends_with("-amd64") && a.Name != "linux-image-amd64")
    return Found("Got Linux image with version:", a.Version);
  if (!a.Version.empty() && IsKernelDerivedRPM(artifact))
    return Found("Got RHEL kernel-derived RPM artifact:", a.Name, a.Version);
  return {};
}

std::string_view GetRelevantArtifactVersion(Value artifact) {
  Found found = FindRelevantArtifactVersion(ArtifactReader(artifact).Read(artifact));
  LogFound(found);
  return found.Version;
}

std::vector<std::string> GetOldVersions(const std::vector<std::string>& versions, std::string_view latest) {
  std::string_view latestBase = RemoveSuffixes(latest, kKernelFlavourSuffixes);
  std::vector<std::string> old;
  for (const std::string& v : versions) {
    // The latest kernel is often listed both with its flavour (the kernel artifact, 5.15.0-1051-aws) and
    // without (taken from a module package name, 5.15.0-1051); whichever was seen first is the latest, and
    // the other spelling is the same kernel, not an old one.
    if (v == latest || v == latestBase || RemoveSuffixes(v, kKernelFlavourSuffixes) == latestBase) continue;
    old.push_back(v);
    if (HasSuffixes(v, kKernelFlavourSuffixes)) old.emplace_back(RemoveSuffixes(v, kKernelFlavourSuffixes));
  }
  return old;
}

bool IsOldVersion(Value artifact, const OldVersions& oldVersions) {
  return IsOldVersion(ArtifactReader(artifact).Read(artifact), oldVersions);
}

bool IsOldVersion(const Artifact& artifact, const OldVersions& oldVersions) {
  std::string_view version = artifact.Data.Version;
  if (version.empty() || oldVersions.Empty()) return false;
  std::string_view v = normalizeKernelVersion(version);
  // v matches an old version o when v == o or v begins with o and "."; so look up v itself and each
  // prefix of v that ends just before a dot.
  if (oldVersions.Contains(v)) return true;
  for (std::size_t dot = v.find('.'); dot != std::string_view::npos; dot = v.find('.', dot + 1))
    if (oldVersions.Contains(v.substr(0, dot))) return true;
  return false;
}

}  // namespace orv::sbom::versionhelpers::linuxkernel
