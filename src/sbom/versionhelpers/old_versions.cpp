#include "sbom/versionhelpers/old_versions.h"

namespace orv::sbom::versionhelpers {

OldVersions::OldVersions(std::vector<std::string> list) : list_(std::move(list)), set_(list_.begin(), list_.end()) {}

}  // namespace orv::sbom::versionhelpers
