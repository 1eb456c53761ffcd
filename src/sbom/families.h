#pragma once

// The version families the filter keeps only the newest of: the Linux kernel, Node.js and Python. Each is
// one row of a table (its name, how it finds an artifact's version, which of its versions are old and
// whether an artifact is one of them), asked in table order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sbom/artifact.h"
#include "sbom/id_table.h"
#include "sbom/utils.h"

namespace orv::sbom {

// The old versions of one family, in the order the family gave them, with a hash index so that asking
// about each artifact costs the same however many old versions there are.
class OldVersions {
 public:
  OldVersions() = default;
  explicit OldVersions(std::vector<std::string> list);
  OldVersions(OldVersions&&) noexcept = default;
  OldVersions& operator=(OldVersions&&) noexcept = default;

  const std::vector<std::string>& List() const { return list_; }
  bool Contains(std::string_view v) const {
    return index_.Find(v, IdTable::Hash(v), [this](std::uint32_t k) { return std::string_view(list_[k]); }) !=
           IdTable::kMissing;
  }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<std::string> list_;
  IdTable index_;  // the versions as their places in list_
};

struct Family {
  // As the log lines name it: "Latest <Name> version: ...".
  std::string_view Name;
  // The family version of one artifact and the line a member logs; nothing logged here, so that a walk on
  // several threads can log afterwards in order. A member may have an empty version.
  Found (*Find)(const Artifact& artifact);
  // The old versions among every version found (artifact order, duplicates kept), given the latest.
  std::vector<std::string> (*OldOf)(const std::vector<std::string>& versions, std::string_view latest);
  // Whether the artifact is one of the old versions; appends to lines the line of a member it looks at.
  bool (*IsOld)(const Artifact& artifact, const OldVersions& old, std::vector<Found>& lines);
};

// Asked in this order; the first family that finds a non-empty version owns the artifact.
extern const std::array<Family, 3> kFamilies;
inline constexpr std::size_t kKernelFamily = 0, kNodeJsFamily = 1, kPythonFamily = 2;

// ---- the kernel family's rules, which the filter and the tests also use ----

inline constexpr std::array<std::string_view, 8> kKernelArchSuffixes = {
    ".x86_64", ".aarch64", ".ppc64le", ".s390x", ".i686", ".armv7l", ".armv7hl", ".noarch"};

// "type" is "rpm" and metadata.sourceRpm names a kernel source package (kernel-, kernel-rt-, ...
// followed by a digit).
bool IsKernelDerivedRPM(const Artifact& artifact);

// The version without its architecture suffixes.
std::string_view normalizeKernelVersion(std::string_view version);

}  // namespace orv::sbom
