#include "sbom/families.h"

#include <re2/re2.h>

#include "sbom/utils.h"

namespace orv::sbom {

OldVersions::OldVersions(std::vector<std::string> list) : list_(std::move(list)) {
  // Numbered in 32 bits: a list of billions of versions would come from a document larger than the tree
  // can hold.
  index_ = IdTable(list_.size());
  auto textOf = [this](std::uint32_t k) { return std::string_view(list_[k]); };
  for (std::size_t k = 0; k < list_.size(); ++k)
    index_.Insert(IdTable::Hash(list_[k]), static_cast<std::uint32_t>(k), textOf);
}

namespace {

// ---- the Linux kernel: kernel artifacts, module and image packages named after a kernel version, and
// RPMs built from a kernel source package ----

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

Found findKernel(const Artifact& artifact) {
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

// Every version but the latest (with or without its flavour suffix); a flavoured version is followed by
// its unflavoured form.
std::vector<std::string> oldKernels(const std::vector<std::string>& versions, std::string_view latest) {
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

// Any artifact, whatever its type, whose normalised "version" is an old version or begins with one
// followed by "."; logs nothing.
bool isOldKernel(const Artifact& artifact, const OldVersions& oldVersions, std::vector<Found>&) {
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

// ---- Node.js: the "node" binary, its "version" as it stands (even empty) ----

Found findNodeJs(const Artifact& artifact) {
  const ArtifactData& a = artifact.Data;
  if (a.Type != "binary" || a.Name != "node") return {};
  return Found("Got Node.js binary artifact with version:", a.Version);
}

// ---- Python: the "python" binary's "version", or the base version of the interpreter's RPM and DEB
// packages (before the first "-", then before the first "~") ----

std::string_view baseVersion(std::string_view version) {
  version = version.substr(0, version.find('-'));
  return version.substr(0, version.find('~'));
}

Found findPython(const Artifact& artifact) {
  const ArtifactData& a = artifact.Data;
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
  return Found(text, binary ? a.Version : baseVersion(a.Version));
}

// ---- the rules Node.js and Python share ----

// Every version that is not exactly latest, in order, duplicates kept.
std::vector<std::string> allButLatest(const std::vector<std::string>& versions, std::string_view latest) {
  std::vector<std::string> old;
  for (const std::string& v : versions)
    if (v != latest) old.push_back(v);
  return old;
}

// A member whose non-empty version is an old one; the member's line is logged as when its version is
// found.
template <Found (*FindFn)(const Artifact&)>
bool isOldMember(const Artifact& artifact, const OldVersions& old, std::vector<Found>& lines) {
  Found f = FindFn(artifact);
  if (f.Member()) lines.push_back(f);
  return !f.Version.empty() && old.Contains(f.Version);
}

}  // namespace

const std::array<Family, 3> kFamilies = {{
    {"kernel", findKernel, oldKernels, isOldKernel},
    {"Node.js", findNodeJs, allButLatest, isOldMember<findNodeJs>},
    {"Python", findPython, allButLatest, isOldMember<findPython>},
}};

bool IsKernelDerivedRPM(const Artifact& artifact) {
  return artifact.Data.Type == "rpm" && isKernelSourceRpm(artifact.Reader->SourceRpm(artifact.Object));
}

std::string_view normalizeKernelVersion(std::string_view version) {
  return RemoveSuffixes(version, kKernelArchSuffixes);
}

}  // namespace orv::sbom
