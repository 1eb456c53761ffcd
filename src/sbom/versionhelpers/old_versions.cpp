/*
 * Picks the versions that differ from the latest by exact text and holds such lists for lookup.
 */
#include "sbom/versionhelpers/old_versions.h"

namespace orv::sbom::versionhelpers {

// list_ must be initialised before set_, which is filled from it and not from the moved-from
// parameter.
OldVersions::OldVersions(std::vector<std::string> list) : list_(std::move(list)), set_(list_.begin(), list_.end()) {}

std::vector<std::string> AllButLatest(const std::vector<std::string>& versions, std::string_view latest) {
  std::vector<std::string> old;
  for (const std::string& v : versions)
    if (v != latest) old.push_back(v);
  return old;
}

}  // namespace orv::sbom::versionhelpers
