#include "sbom/remove_irrelevant_versions.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/task.h"
#include "sbom/artifact.h"
#include "sbom/families.h"

namespace orv::sbom {

namespace {

// Runs the filter's walks over long lists in ranges on one crew of helper threads (base::Crew), started
// at the first walk that is cut into parts and shared by all the walks of a run.
class Walker {
 public:
  explicit Walker(const RemovalThreads& threads)
      : threads_(threads), crew_("sbom-filter", threads.Threads - 1) {}

  // Parts for a list of n elements: one per perPartAtLeast elements, a few per thread at most (a helper
  // that starts late then leaves less for the others to wait on).
  std::size_t Parts(std::size_t n, std::size_t perPartAtLeast) const {
    std::size_t threads = static_cast<std::size_t>(std::max(threads_.Threads, 1));
    if (threads == 1) return 1;
    return std::clamp<std::size_t>(n / std::max<std::size_t>(perPartAtLeast, 1), 1, threads * kPartsPerThread);
  }
  std::size_t ListParts(std::size_t n) const { return Parts(n, threads_.PerThreadAtLeast); }
  std::size_t Threads() const { return static_cast<std::size_t>(std::max(threads_.Threads, 1)); }
  std::size_t ArtifactParts(std::size_t n) const { return Parts(n, threads_.ArtifactsPerThreadAtLeast); }

  // Calls fn(begin, end, part) for consecutive ranges that cover [0, n), one per part; returns when all
  // have returned. A part that failed on a helper (out of memory) is done again on the calling thread, so
  // fn must start each part afresh.
  // With align, ranges begin at multiples of it (some may then be empty).
  template <class Fn>
  void ForRanges(std::size_t n, std::size_t parts, const Fn& fn, std::size_t align = 1) {
    if (parts <= 1) {
      fn(0, n, 0);
      return;
    }
    auto at = [&](std::size_t k) { return k == parts ? n : n * k / parts / align * align; };
    crew_.Run(parts, [&](std::size_t k) {
      fn(at(k), at(k + 1), k);
    });
  }

 private:
  static constexpr std::size_t kPartsPerThread = 3;

  const RemovalThreads threads_;
  base::Crew crew_;
};

// The member key of the root when it is a list, else absent.
Value listMember(Value root, std::string_view key) {
  Value list = root.Find(key);
  return list.IsArray() ? list : Value();
}

std::string formatList(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// The member names read from every element of the big lists, looked up once.
struct ListNames {
  explicit ListNames(Value root) : id(root.NameOf("id")), parent(root.NameOf("parent")), child(root.NameOf("child")) {}
  json::CompactJson::Name id, parent, child;
};

// Both ends of a relationship, when it is an object whose "parent" and "child" are strings.
bool relationEnds(Value rel, const ListNames& names, std::string_view& parent, std::string_view& child) {
  if (!rel.IsObject()) return false;
  Value p = rel.Find(names.parent);
  Value c = rel.Find(names.child);
  if (!p.IsString() || !c.IsString()) return false;
  parent = p.String();
  child = c.String();
  return true;
}

// Per relationship, the IdTable::Hash of its "parent" and "child", or 0 and 0 for an element that is not
// an object with two string ends: the relationship filter then reads the ends again only where a hash
// is that of an id to remove.
using EndHashes = std::array<std::uint64_t, 2>;

// What the pass over the relationships learns about each, for their filter.
struct RelationScan {
  std::unique_ptr<EndHashes[]> ends;
  // 1 for a relationship that touches an old artifact: it goes, without asking about its ends again.
  std::unique_ptr<std::uint8_t[]> touchesOld;
};

// An id with its IdTable::Hash, so that tables can take it without reading its text again.
struct HashedId {
  std::string_view id;
  std::uint64_t hash;
};

// The other end of a relationship that touches an old artifact, in 8 bytes (there may be millions): the
// relationship and which end, its hash being in the relationships' EndHashes and its text in the tree;
// and the number the old artifact's id has in the table of old ids.
struct RelatedEnd {
  std::uint32_t rel;
  std::uint32_t oldAndEnd;  // the old id's number times 2, plus 1 for the child end
  std::uint32_t Old() const { return oldAndEnd >> 1; }
  std::size_t End() const { return oldAndEnd & 1; }
};

// The ends related to the ids of oldIds, found in one pass over the relationships so that the cost does
// not grow with the number of old artifacts; per range of relationships, in order. scan receives what the
// pass learns about each relationship (left empty when there are none or no old ids).
std::vector<std::vector<RelatedEnd>> relatedEnds(Value rels, const ListNames& names, const IdTable& oldIds,
                                                 Walker& walker, RelationScan& scan) {
  std::vector<std::vector<RelatedEnd>> found;
  if (!rels.Exists() || oldIds.Size() == 0) return found;
  // Relationship indexes in 32 bits, as the tree counts a list's elements; old id numbers below 2^31
  // (a list of more artifacts would take a document of tens of GB).
  scan.ends = std::unique_ptr<EndHashes[]>(new EndHashes[rels.Size()]);  // each range fills its own
  scan.touchesOld = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[rels.Size()]);
  EndHashes* hashes = scan.ends.get();
  std::uint8_t* touchesOld = scan.touchesOld.get();
  found.resize(walker.ListParts(rels.Size()));
  walker.ForRanges(rels.Size(), found.size(), [&](std::size_t begin, std::size_t end, std::size_t part) {
    auto& out = found[part];
    out.clear();
    for (std::size_t i = begin; i < end; ++i) {
      std::string_view parent, child;
      if (!relationEnds(rels[i], names, parent, child)) {
        hashes[i] = EndHashes{0, 0};
        touchesOld[i] = 0;
        continue;
      }
      const std::uint64_t hp = IdTable::Hash(parent), hc = IdTable::Hash(child);
      hashes[i] = EndHashes{hp, hc};
      const auto rel = static_cast<std::uint32_t>(i);
      const std::uint32_t kp = oldIds.FindHashed(parent, hp), kc = oldIds.FindHashed(child, hc);
      if (kp != IdTable::kMissing) out.push_back({rel, 2 * kp + 1});
      if (kc != IdTable::kMissing) out.push_back({rel, 2 * kc});
      touchesOld[i] = kp != IdTable::kMissing || kc != IdTable::kMissing;
    }
  });
  return found;
}

// Marks the elements of the list member key that keep (given the index and the element) does not accept;
// the written document leaves them out. A missing or non-list member stays as it is; a list that ends up
// empty is written as [].
template <class Keep>
void filterList(Document& doc, std::string_view key, Walker& walker, std::size_t parts, const Keep& keepFn) {
  Value list = listMember(doc.Root(), key);
  if (!list.Exists()) return;
  std::vector<bool> keep(list.Size(), false);
  std::vector<char> all(parts, 1);
  // Ranges begin at multiples of 64 elements, so that no two threads write to the same word of keep.
  walker.ForRanges(
      list.Size(), parts,
      [&](std::size_t begin, std::size_t end, std::size_t part) {
        all[part] = 1;  // a range may be done again on the caller
        for (std::size_t i = begin; i < end; ++i) {
          const bool k = keepFn(i, list[i]);
          keep[i] = k;
          if (!k) all[part] = 0;
        }
      },
      64);
  if (std::find(all.begin(), all.end(), 0) == all.end()) return;
  doc.FilterList(list, std::move(keep));
}

// The family members of a range of artifacts, in order.
struct FamilyVersion {
  std::size_t family;  // index into kFamilies
  std::string_view version;
};
struct FamilyVersions {
  std::vector<Found> lines;  // every family member met, each logs a line
  std::vector<FamilyVersion> versions;
};

// Asks the families in order about one artifact and stops at the first that gives a non-empty version.
void findFamilyVersion(const Artifact& a, FamilyVersions& out) {
  for (std::size_t family = 0; family < kFamilies.size(); ++family) {
    Found f = kFamilies[family].Find(a);
    if (f.Member()) out.lines.push_back(f);
    if (!f.Version.empty()) {
      out.versions.push_back(FamilyVersion{family, f.Version});
      return;
    }
  }
}

// The lines of family members met, logged in blocks: a document with a hundred thousand of them would
// otherwise spend most of its time in one write per line. Same text and order as one LogFound each.
class LineBlock {
 public:
  ~LineBlock() { Flush(); }
  void Add(const Found& f) {
    if (!f.Member()) return;
    lines_.push_back(f.LogText());
    if (lines_.size() == kLines) Flush();
  }
  void Flush() {
    base::LogLines(lines_);
    lines_.clear();
  }

 private:
  static constexpr std::size_t kLines = 4096;
  std::vector<std::string> lines_;
};

struct OldArtifact {
  std::string_view id;
  bool kernelRpm;
};
// What a range of artifacts gives to the removal set, in order.
struct RemovalsFound {
  std::vector<Found> lines;  // family members met, each logs a line
  std::vector<std::string_view> nameless;
  std::vector<OldArtifact> olds;
  std::vector<HashedId> artifactIds;  // the non-empty ids, for the name index
};

// Calls fn(artifact, found) for every artifact that is an object, in parts on the walker's threads; gives
// what each part found, in list order.
template <class Found, class Fn>
std::vector<Found> walkArtifacts(Value artifacts, Walker& walker, const Fn& fn) {
  std::vector<Found> found(walker.ArtifactParts(artifacts.Size()));
  walker.ForRanges(artifacts.Size(), found.size(), [&](std::size_t begin, std::size_t end, std::size_t part) {
    Found& out = found[part];
    out = {};  // a range may be done again on the caller
    for (std::size_t i = begin; i < end; ++i) {
      Value a = artifacts[i];
      if (a.IsObject()) fn(a, out);
    }
  });
  return found;
}

bool keepById(Value e, const ListNames& names, const IdSet& removal) {
  if (!e.IsObject()) return false;
  Value id = e.Find(names.id);
  return id.IsString() && !removal.Contains(id.String());
}

OldIrrelevantVersions oldVersions(Value root, Walker& walker) {
  Value artifacts = listMember(root, "artifacts");
  if (!artifacts.Exists()) return {};
  const ArtifactReader reader(root);
  auto found = walkArtifacts<FamilyVersions>(
      artifacts, walker, [&](Value a, FamilyVersions& out) { findFamilyVersion(reader.Read(a), out); });
  std::vector<std::string> versions[kFamilies.size()];
  std::string latest[kFamilies.size()];
  LineBlock lines;
  for (const FamilyVersions& part : found) {
    for (const Found& f : part.lines) lines.Add(f);
    // One pass over all versions in artifact order: CompareVersions is not transitive for every input
    // (unparseable versions, the underscore retry), so the latest of each range could not be combined.
    for (const FamilyVersion& v : part.versions) {
      versions[v.family].emplace_back(v.version);
      // Ties keep the first version seen.
      std::string& l = latest[v.family];
      if (l.empty() || CompareVersions(v.version, l) == 1) l = v.version;
    }
  }
  lines.Flush();
  OldIrrelevantVersions old;
  for (std::size_t k = 0; k < kFamilies.size(); ++k) {
    base::LogLine(fmt::format("Latest {} version: {}", kFamilies[k].Name, latest[k]));
    old[k] = kFamilies[k].OldOf(versions[k], latest[k]);
  }
  return old;
}

// getArtifactOrFileIdsToRemove; also gives what it learns about the relationships when it walks them.
IdSet removalSet(Value root, const OldIrrelevantVersions& old, Walker& walker, RelationScan* scan) {
  // One shard per thread, filled at the same time once the related ends are known.
  IdSet removal(walker.Threads());
  Value artifacts = listMember(root, "artifacts");
  if (!artifacts.Exists()) return removal;
  std::vector<OldVersions> oldOf;
  for (const std::vector<std::string>& list : old) oldOf.emplace_back(list);
  const ArtifactReader reader(root);

  auto found = walkArtifacts<RemovalsFound>(artifacts, walker, [&](Value obj, RemovalsFound& out) {
    const Artifact a = reader.Read(obj);
    if (!a.Data.Id.empty()) out.artifactIds.push_back(HashedId{a.Data.Id, IdTable::Hash(a.Data.Id)});
    if (a.Data.Name.empty()) {
      out.nameless.push_back(a.Data.Id);  // nameless artifacts always go, even with an empty id
      return;
    }
    if (a.Data.Version.empty()) return;
    // Asked in order until one family calls it old; a family's question may log the members it meets.
    bool isOld = false;
    for (std::size_t k = 0; k < kFamilies.size() && !isOld; ++k) isOld = kFamilies[k].IsOld(a, oldOf[k], out.lines);
    if (!isOld) return;
    out.olds.push_back(OldArtifact{a.Data.Id, IsKernelDerivedRPM(a)});
  });

  // The old ids, numbered, and per number whether every old artifact with that id is a kernel-derived
  // RPM (whose related artifacts stay).
  IdTable oldIds;
  std::vector<char> kernelOnly;
  LineBlock lines;
  for (const RemovalsFound& part : found) {
    for (const Found& f : part.lines) lines.Add(f);
    for (std::string_view id : part.nameless) removal.Insert(id);
    for (const OldArtifact& o : part.olds) {
      removal.Insert(o.id);
      const std::uint32_t k = oldIds.Insert(o.id, static_cast<std::uint32_t>(kernelOnly.size()));
      if (k == kernelOnly.size())
        kernelOnly.push_back(o.kernelRpm);
      else
        kernelOnly[k] = kernelOnly[k] && o.kernelRpm;
    }
  }
  lines.Flush();
  if (oldIds.Size() == 0) return removal;
  // Only the artifact ids are still wanted, and only for kernel-derived RPMs.
  const bool anyKernelOnly = std::find(kernelOnly.begin(), kernelOnly.end(), 1) != kernelOnly.end();
  std::vector<std::vector<HashedId>> artifactIdParts;
  if (anyKernelOnly)
    for (RemovalsFound& part : found) artifactIdParts.push_back(std::move(part.artifactIds));
  found = {};
  const ListNames names(root);
  Value rels = listMember(root, "artifactRelationships");
  RelationScan ownScan;
  RelationScan& relScan = scan != nullptr ? *scan : ownScan;
  std::vector<std::vector<RelatedEnd>> related = relatedEnds(rels, names, oldIds, walker, relScan);
  const EndHashes* endHashes = relScan.ends.get();
  // The text and hash of a related end.
  auto endOf = [&](const RelatedEnd& r) {
    std::string_view parent, child;
    relationEnds(rels[r.rel], names, parent, child);
    return HashedId{r.End() == 1 ? child : parent, endHashes[r.rel][r.End()]};
  };

  // Related artifacts of kernel-derived RPMs stay, so the name index needs to hold only those artifact
  // ids that are related to one.
  IdTable artifactIds;
  if (anyKernelOnly) {
    IdTable asked;
    for (const auto& part : related)
      for (const RelatedEnd& r : part)
        if (kernelOnly[r.Old()]) {
          const HashedId e = endOf(r);
          asked.InsertHashed(e.id, e.hash);
        }
    for (const auto& part : artifactIdParts)
      for (const HashedId& a : part)
        if (asked.MayContainHash(a.hash) && asked.FindHashed(a.id, a.hash) != IdTable::kMissing)
          artifactIds.InsertHashed(a.id, a.hash);
  }
  std::size_t count = 0;
  for (const auto& part : related) count += part.size();
  auto fill = [&](std::size_t shard) {
    IdTable& table = removal.Shard(shard);
    auto mine = [&](const RelatedEnd& r) { return removal.ShardOf(endHashes[r.rel][r.End()]) == shard; };
    std::size_t n = table.Size();  // room for all, the few that stay included
    for (const auto& part : related)
      for (const RelatedEnd& r : part) n += mine(r) ? 1 : 0;
    table.Reserve(n);
    for (const auto& part : related) {
      for (const RelatedEnd& r : part) {
        if (!mine(r)) continue;
        const HashedId e = endOf(r);
        if (kernelOnly[r.Old()] && artifactIds.FindHashed(e.id, e.hash) != IdTable::kMissing) continue;
        table.InsertHashed(e.id, e.hash);
      }
    }
  };
  const std::size_t shards = removal.Shards();
  const std::size_t parts = walker.ListParts(count) > 1 ? shards : 1;
  walker.ForRanges(shards, parts, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t k = begin; k < end; ++k) fill(k);
  });
  return removal;
}

}  // namespace

OldIrrelevantVersions getOldIrrelevantVersions(Value root, const RemovalThreads& threads) {
  Walker walker(threads);
  return oldVersions(root, walker);
}

IdSet getArtifactOrFileIdsToRemove(Value root, const OldIrrelevantVersions& old, const RemovalThreads& threads) {
  Walker walker(threads);
  return removalSet(root, old, walker, nullptr);
}

std::vector<std::string> getRelationArtifacts(Value root, std::string_view id) {
  std::vector<std::string> found;
  Value rels = listMember(root, "artifactRelationships");
  if (!rels.Exists()) return found;
  const ListNames names(root);
  for (std::size_t i = 0; i < rels.Size(); ++i) {
    std::string_view parent, child;
    if (!relationEnds(rels[i], names, parent, child)) continue;
    if (parent == id) found.emplace_back(child);
    if (child == id) found.emplace_back(parent);
  }
  return found;
}

Document& RemoveIrrelevantVersionsFromSbom(Document& doc) {
  return RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = FilterThreads()});
}

Document& RemoveIrrelevantVersionsFromSbom(Document& doc, const RemovalThreads& threads) {
  Value root = doc.Root();
  Walker walker(threads);
  // The working memory a pass has freed (on a large document, tens of MB in vectors of a few hundred KB,
  // which the allocator would keep) goes back to the system before the next pass.
  auto releaseFreed = [] { malloc_trim(0); };
  OldIrrelevantVersions old = oldVersions(root, walker);
  releaseFreed();
  // "Old kernel versions: [...], old Node.js versions: [...], old Python versions: [...]"
  std::string line;
  for (std::size_t k = 0; k < kFamilies.size(); ++k)
    line += fmt::format("{}ld {} versions: {}", k == 0 ? "O" : ", o", kFamilies[k].Name, formatList(old[k]));
  base::LogLine(line);
  RelationScan scan;
  IdSet removal = removalSet(root, old, walker, &scan);
  releaseFreed();

  const ListNames names(root);
  auto keep = [&](std::size_t, Value e) { return keepById(e, names, removal); };
  Value artifacts = listMember(root, "artifacts"), files = listMember(root, "files");
  Value relations = listMember(root, "artifactRelationships");
  filterList(doc, "artifacts", walker, walker.ArtifactParts(artifacts.Size()), keep);
  filterList(doc, "artifactRelationships", walker, walker.ListParts(relations.Size()), [&](std::size_t i, Value e) {
    if (scan.ends) {
      if (scan.touchesOld[i] != 0) return false;
      const EndHashes& h = scan.ends[i];
      if (h[0] == 0) return false;
      if (!removal.MayContainHash(h[0]) && !removal.MayContainHash(h[1])) return true;
    }
    std::string_view parent, child;
    return relationEnds(e, names, parent, child) && !removal.Contains(parent) && !removal.Contains(child);
  });
  // What is left to filter needs only the removal set: the rest goes before the files, the largest
  // list of a large document.
  scan = RelationScan();
  old = OldIrrelevantVersions();
  releaseFreed();
  filterList(doc, "files", walker, walker.ListParts(files.Size()), keep);
  return doc;
}

}  // namespace orv::sbom
