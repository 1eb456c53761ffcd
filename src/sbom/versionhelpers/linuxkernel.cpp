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

}  // namespace

bool IsKernelDerivedRPM(Value artifact) {
  if (StringMember(artifact, "type") != "rpm") return false;
  Value meta = artifact.Find("metadata");
  if (!meta.IsObject()) return false;
  std::string_view source = meta.StringMember("sourceRpm");
  if (source.empty()) return false;
  return RE2::PartialMatch(re2::StringPiece(source.data(), source.size()), kernelSourceRpmPattern());
}

std::string_view normalizeKernelVersion(std::string_view version) {
  return RemoveSuffixes(version, kKernelArchSuffixes);
}

std::string_view GetRelevantArtifactVersion(Value artifact) {
  ArtifactData a = GetArtifactDataFromMap(artifact);
  if (a.Type == "linux-kernel" && !a.Version.empty()) {
    std::string_view v = normalizeKernelVersion(a.Version);
    base::Logf("Got Linux Kernel artifact with version: {}", v);
    return v;
  }
  if (a.Name.starts_with("linux-modules-")) {
    std::string_view v = RemovePrefixes(a.Name, kModulesPrefix);
    v = RemoveSuffixes(v, kKernelFlavourSuffixes);
    v = RemovePrefixes(v, kExtraPrefix);
    base::Logf("Got Linux modules/image with name: {}", v);
    return v;
  }
  if (a.Name.starts_with("linux-image-") && a.Name.ends_with("-amd64") && a.Name != "linux-image-amd64") {
    base::Logf("Got Linux image with version: {}", a.Version);
    return a.Version;
  }
  if (!a.Version.empty() && IsKernelDerivedRPM(artifact)) {
    base::Logf("Got RHEL kernel-derived RPM artifact: {} version: {}", a.Name, a.Version);
    return a.Version;
  }
  return {};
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
  std::string_view version = StringMember(artifact, "version");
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
