#pragma once

// Removal of every Linux kernel, Node.js and Python version but the newest from an SBOM, together with
// the files and relationships that belong to the old versions.

#include <array>
#include <cstddef>
#include <cstdint>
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
// caller's thread. Never fails; walks long lists on up to FilterThreads(doc) threads (or as given).
Document& RemoveIrrelevantVersionsFromSbom(Document& doc);
Document& RemoveIrrelevantVersionsFromSbom(Document& doc, const RemovalThreads& threads);

// ---- the steps, for tests ----

// Where the document holds the ids of a removal set, each named by a 32-bit reference: below twice the
// number of relationships, one end of a relationship (ref / 2, its "child" when ref is odd, else its
// "parent"); above, the "id" of artifact ref - 2 * relationships. References fit in 32 bits as the tree
// holds at most 4 GiB of input, and every element of a list takes two bytes of it at least.
class DocumentIds {
 public:
  explicit DocumentIds(Value root);

  std::uint32_t EndRef(std::size_t rel, std::size_t childEnd) const {
    return static_cast<std::uint32_t>(2 * rel + childEnd);
  }
  std::uint32_t ArtifactRef(std::size_t artifact) const { return static_cast<std::uint32_t>(2 * rels_ + artifact); }
  std::size_t ArtifactOf(std::uint32_t ref) const { return ref - 2 * rels_; }
  // The text of a reference; empty for a missing or non-string member.
  std::string_view operator()(std::uint32_t ref) const {
    if (ref < 2 * rels_) return relations_[ref / 2].Find((ref & 1) != 0 ? child_ : parent_).String();
    return artifacts_[ref - 2 * rels_].Find(id_).String();
  }

  Value Artifacts() const { return artifacts_; }
  Value Relationships() const { return relations_; }

 private:
  Value artifacts_, relations_;  // absent when not lists
  std::size_t rels_ = 0;
  json::CompactJson::Name id_, parent_, child_;
};

// The ids the filter removes, held where the document holds them (each once, however often it was added),
// and the relationships that touch an old artifact, which go whatever their ends.
class RemovalSet {
 public:
  explicit RemovalSet(Value root) : where_(root) {}

  bool Contains(std::string_view id) const {
    return ids_.Find(id, IdTable::Hash(id), where_) != IdTable::kMissing;
  }
  bool TouchesOld(std::size_t rel) const {
    return rel / 64 < touchesOld_.size() && (touchesOld_[rel / 64] >> (rel % 64) & 1) != 0;
  }

 private:
  friend struct RemovalSetBuilder;
  DocumentIds where_;
  IdTable ids_;
  std::vector<std::uint64_t> touchesOld_;  // a bit per relationship
};

// Per family, in the order of kFamilies.
using OldIrrelevantVersions = std::array<std::vector<std::string>, kFamilies.size()>;

// The old versions of each family (logs the family members met and the latest of each).
OldIrrelevantVersions getOldIrrelevantVersions(Value root, const RemovalThreads& threads = {});
// Ids of old artifacts, nameless artifacts and whatever is related to an old artifact (one level; for a
// kernel-derived RPM only ids that are not artifacts).
RemovalSet getArtifactOrFileIdsToRemove(Value root, const OldIrrelevantVersions& old,
                                        const RemovalThreads& threads = {});
// The ids at the other end of every relationship that touches id, in relationship order, duplicates kept.
std::vector<std::string> getRelationArtifacts(Value root, std::string_view id);

}  // namespace orv::sbom
