#pragma once

// Removal of every Linux kernel, Node.js and Python version but the newest from an SBOM, together with
// the files and relationships that belong to the old versions.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "sbom/utils.h"

namespace orv::sbom {

// Rewrites "artifacts", "files" and "artifactRelationships" of the document in place and returns it.
// Logs the versions it finds and removes. Never fails; runs on the caller's thread.
Document& RemoveIrrelevantVersionsFromSbom(Document& doc);

// ---- the steps, for tests ----

struct OldIrrelevantVersions {
  std::vector<std::string> Kernel;
  std::vector<std::string> NodeJS;
  std::vector<std::string> Python;
};

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// The old versions of each family (logs the latest of each).
OldIrrelevantVersions getOldIrrelevantVersions(const boost::json::value& root);
// Ids of old artifacts, nameless artifacts and whatever is related to an old artifact (one level; for a
// kernel-derived RPM only ids that are not artifacts).
IdSet getArtifactOrFileIdsToRemove(const boost::json::value& root, const OldIrrelevantVersions& old);
// The ids at the other end of every relationship that touches id, in relationship order, duplicates kept.
std::vector<std::string> getRelationArtifacts(const boost::json::value& root, std::string_view id);

}  // namespace orv::sbom
