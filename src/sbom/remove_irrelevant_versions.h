#pragma once

// Removal of every Linux kernel, Node.js and Python version but the newest from an SBOM, together with
// the files and relationships that belong to the old versions.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sbom/families.h"
#include "sbom/id_table.h"
#include "sbom/utils.h"

namespace orv::sbom {

// Threads for walking long lists: up to Threads, the lists cut into parts of PerThreadAtLeast elements or
// more (ArtifactsPerThreadAtLeast for the walks over the artifacts, which do more per element), a few
// parts per thread at most. The result, and the order of the log lines, is the same whatever the count.
struct RemovalThreads {
  int Threads = 1;
  std::size_t PerThreadAtLeast = 2048;
  std::size_t ArtifactsPerThreadAtLeast = 128;
};

// Removes old versions from "artifacts", "files" and "artifactRelationships" of the document (it marks
// the elements that its written form leaves out) and returns it. Logs the versions it finds, on the
// caller's thread. Never fails; walks long lists on up to FilterThreads() threads (or as given).
Document& RemoveIrrelevantVersionsFromSbom(Document& doc);
Document& RemoveIrrelevantVersionsFromSbom(Document& doc, const RemovalThreads& threads);

// ---- the steps, for tests ----

// Per family, in the order of kFamilies.
using OldIrrelevantVersions = std::array<std::vector<std::string>, kFamilies.size()>;

// The old versions of each family (logs the family members met and the latest of each).
OldIrrelevantVersions getOldIrrelevantVersions(Value root, const RemovalThreads& threads = {});
// Ids of old artifacts, nameless artifacts and whatever is related to an old artifact (one level; for a
// kernel-derived RPM only ids that are not artifacts).
IdSet getArtifactOrFileIdsToRemove(Value root, const OldIrrelevantVersions& old, const RemovalThreads& threads = {});
// The ids at the other end of every relationship that touches id, in relationship order, duplicates kept.
std::vector<std::string> getRelationArtifacts(Value root, std::string_view id);

}  // namespace orv::sbom
