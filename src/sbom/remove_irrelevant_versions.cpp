#include "sbom/remove_irrelevant_versions.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>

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

// What an artifact gives to the removal set: its id (by the artifact's place) with the id's hash.
struct ArtifactRemoval {
  enum Kind : std::uint8_t { kNameless, kOld, kOldKernelRpm };
  std::uint64_t hash;
  std::uint32_t artifact;
  Kind kind;
};
// What a range of artifacts gives to the removal set, in order.
struct RemovalsFound {
  std::vector<Found> lines;  // family members met, each logs a line
  std::vector<ArtifactRemoval> removals;
};

// Calls fn(artifact, index, found) for every artifact that is an object, in parts on the walker's
// threads, and then take(found) for each part in list order. The list is walked a window at a time, so
// that what the parts found (a line for each of a hundred thousand family members, say) is held for one
// window only.
template <class Found, class Fn, class Take>
void walkArtifacts(Value artifacts, Walker& walker, const Fn& fn, const Take& take) {
  static constexpr std::size_t kWindow = 16384;
  const std::size_t n = artifacts.Size();
  std::vector<Found> found;
  for (std::size_t first = 0; first < n; first += kWindow) {
    const std::size_t count = std::min(kWindow, n - first);
    found.resize(walker.ArtifactParts(count));
    walker.ForRanges(count, found.size(), [&](std::size_t begin, std::size_t end, std::size_t part) {
      Found& out = found[part];
      out = {};  // a range may be done again on the caller
      for (std::size_t i = first + begin; i < first + end; ++i) {
        Value a = artifacts[i];
        if (a.IsObject()) fn(a, i, out);
      }
    });
    for (Found& part : found) {
      take(part);
      part = {};
    }
  }
}

bool keepById(Value e, const ListNames& names, const RemovalSet& removal) {
  if (!e.IsObject()) return false;
  Value id = e.Find(names.id);
  return id.IsString() && !removal.Contains(id.String());
}

OldIrrelevantVersions oldVersions(Value root, Walker& walker) {
  Value artifacts = listMember(root, "artifacts");
  if (!artifacts.Exists()) return {};
  const ArtifactReader reader(root);
  std::vector<std::string> versions[kFamilies.size()];
  std::string latest[kFamilies.size()];
  LineBlock lines;
  walkArtifacts<FamilyVersions>(
      artifacts, walker, [&](Value a, std::size_t, FamilyVersions& out) { findFamilyVersion(reader.Read(a), out); },
      [&](const FamilyVersions& part) {
        for (const Found& f : part.lines) lines.Add(f);
        // One pass over all versions in artifact order: CompareVersions is not transitive for every input
        // (unparseable versions, the underscore retry), so the latest of each range could not be combined.
        for (const FamilyVersion& v : part.versions) {
          versions[v.family].emplace_back(v.version);
          // Ties keep the first version seen.
          std::string& l = latest[v.family];
          if (l.empty() || CompareVersions(v.version, l) == 1) l = v.version;
        }
      });
  lines.Flush();
  OldIrrelevantVersions old;
  for (std::size_t k = 0; k < kFamilies.size(); ++k) {
    base::LogLine(fmt::format("Latest {} version: {}", kFamilies[k].Name, latest[k]));
    old[k] = kFamilies[k].OldOf(versions[k], latest[k]);
  }
  return old;
}

}  // namespace

DocumentIds::DocumentIds(Value root)
    : artifacts_(listMember(root, "artifacts")),
      relations_(listMember(root, "artifactRelationships")),
      rels_(relations_.Size()),
      id_(root.NameOf("id")),
      parent_(root.NameOf("parent")),
      child_(root.NameOf("child")) {}

// getArtifactOrFileIdsToRemove, on the walker's threads.
struct RemovalSetBuilder {
  static RemovalSet build(Value root, OldIrrelevantVersions old, Walker& walker);
};

RemovalSet RemovalSetBuilder::build(Value root, OldIrrelevantVersions old, Walker& walker) {
  RemovalSet set(root);
  const DocumentIds& where = set.where_;
  Value artifacts = where.Artifacts();
  if (!artifacts.Exists()) return set;

  // The ids of nameless and old artifacts, in artifact order.
  std::vector<ArtifactRemoval> removals;
  {
    std::vector<OldVersions> oldOf;
    for (std::vector<std::string>& list : old) oldOf.emplace_back(std::move(list));
    const ArtifactReader reader(root);
    LineBlock lines;
    walkArtifacts<RemovalsFound>(
        artifacts, walker,
        [&](Value obj, std::size_t i, RemovalsFound& out) {
          const Artifact a = reader.Read(obj);
          const auto at = static_cast<std::uint32_t>(i);
          if (a.Data.Name.empty()) {
            // Nameless artifacts always go, even with an empty id.
            out.removals.push_back({IdTable::Hash(a.Data.Id), at, ArtifactRemoval::kNameless});
            return;
          }
          if (a.Data.Version.empty()) return;
          // Asked in order until one family calls it old; a family's question may log the members it meets.
          bool isOld = false;
          for (std::size_t k = 0; k < kFamilies.size() && !isOld; ++k)
            isOld = kFamilies[k].IsOld(a, oldOf[k], out.lines);
          if (!isOld) return;
          out.removals.push_back({IdTable::Hash(a.Data.Id), at,
                                  IsKernelDerivedRPM(a) ? ArtifactRemoval::kOldKernelRpm : ArtifactRemoval::kOld});
        },
        [&](const RemovalsFound& part) {
          for (const Found& f : part.lines) lines.Add(f);
          removals.insert(removals.end(), part.removals.begin(), part.removals.end());
        });
  }

  // The old ids, each held as the first artifact that has it; per such artifact whether the id is old
  // and whether every old artifact with the id is a kernel-derived RPM (whose related artifacts stay).
  IdTable artifactIds(removals.size());
  std::vector<bool> isOld(artifacts.Size()), kernelOnly(artifacts.Size());
  bool anyOld = false;
  for (const ArtifactRemoval& r : removals) {
    const std::size_t a = where.ArtifactOf(artifactIds.Insert(r.hash, where.ArtifactRef(r.artifact), where));
    if (r.kind == ArtifactRemoval::kNameless) continue;
    const bool kernelRpm = r.kind == ArtifactRemoval::kOldKernelRpm;
    kernelOnly[a] = isOld[a] ? kernelOnly[a] && kernelRpm : kernelRpm;
    isOld[a] = true;
    anyOld = true;
  }
  Value rels = where.Relationships();
  if (!anyOld || !rels.Exists() || rels.Size() == 0) {
    set.ids_ = std::move(artifactIds);
    return set;
  }
  // The old artifact an id names, or kMissing.
  auto oldOf = [&](std::string_view id, std::uint64_t hash) -> std::size_t {
    const std::uint32_t ref = artifactIds.Find(id, hash, where);
    if (ref == IdTable::kMissing) return IdTable::kMissing;
    const std::size_t a = where.ArtifactOf(ref);
    return isOld[a] ? a : IdTable::kMissing;
  };
  // Calls fn(rel, childEnd, hash, oldArtifact) for each end of a relationship in [begin, end) that is related to
  // an old artifact: the other end is the old artifact oldArtifact. Gives whether the relationship touches one.
  const ListNames names(root);
  auto relatedEnds = [&](std::size_t i, const auto& fn) {
    std::string_view parent, child;
    if (!relationEnds(rels[i], names, parent, child)) return false;
    const std::uint64_t hp = IdTable::Hash(parent), hc = IdTable::Hash(child);
    const std::size_t op = oldOf(parent, hp), oc = oldOf(child, hc);
    if (op != IdTable::kMissing) fn(i, 1, hc, op);
    if (oc != IdTable::kMissing) fn(i, 0, hp, oc);
    return op != IdTable::kMissing || oc != IdTable::kMissing;
  };
  // Over the relationships in ranges that begin at multiples of 64, so that each range has its own
  // words of touchesOld.
  const std::size_t n = rels.Size(), parts = walker.ListParts(n);
  auto touchingOnes = [&](const auto& fn) {
    walker.ForRanges(
        n, parts,
        [&](std::size_t begin, std::size_t end, std::size_t) {
          for (std::size_t i = begin; i < end; ++i)
            if (set.TouchesOld(i)) relatedEnds(i, fn);
        },
        64);
  };

  // One pass marks the relationships that touch an old artifact and counts the ends related to one, so
  // that the set can be made for them at its full size; then one more adds them.
  set.touchesOld_.assign((n + 63) / 64, 0);
  struct Counts {
    std::size_t ends = 0, kernelEnds = 0;
  };
  std::vector<Counts> counts(parts);
  walker.ForRanges(
      n, parts,
      [&](std::size_t begin, std::size_t end, std::size_t part) {
        Counts c;
        for (std::size_t i = begin; i < end; ++i) {
          const bool touches = relatedEnds(i, [&](std::size_t, std::size_t, std::uint64_t, std::size_t oldArtifact) {
            ++c.ends;
            if (kernelOnly[oldArtifact]) ++c.kernelEnds;
          });
          if (touches) set.touchesOld_[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        counts[part] = c;
      },
      64);
  Counts all;
  for (const Counts& c : counts) {
    all.ends += c.ends;
    all.kernelEnds += c.kernelEnds;
  }

  // The ends related to an old kernel-derived RPM that are artifact ids: those stay.
  IdTable kernelEnds;
  std::vector<bool> kernelEndIsArtifact;
  if (all.kernelEnds > 0) {
    kernelEnds = IdTable(all.kernelEnds);
    touchingOnes([&](std::size_t rel, std::size_t childEnd, std::uint64_t hash, std::size_t oldArtifact) {
      if (kernelOnly[oldArtifact]) kernelEnds.InsertShared(hash, where.EndRef(rel, childEnd), where);
    });
    kernelEndIsArtifact.assign(2 * n, false);
    // Every artifact's id looked up, on the walker's threads: a walk over the artifacts waits on memory
    // more than it computes. Each part notes what it found; the flags are set here.
    const std::size_t artifactParts = walker.ArtifactParts(artifacts.Size());
    std::vector<std::vector<std::uint32_t>> endsFound(artifactParts);
    walker.ForRanges(artifacts.Size(), artifactParts, [&](std::size_t begin, std::size_t end, std::size_t part) {
      std::vector<std::uint32_t>& out = endsFound[part];
      out.clear();  // a part may be done again on the caller
      for (std::size_t i = begin; i < end; ++i) {
        const std::string_view id = artifacts[i].Find(names.id).String();
        if (id.empty()) continue;
        const std::uint32_t ref = kernelEnds.Find(id, IdTable::Hash(id), where);
        if (ref != IdTable::kMissing) out.push_back(ref);
      }
    });
    for (const std::vector<std::uint32_t>& found : endsFound)
      for (std::uint32_t ref : found) kernelEndIsArtifact[ref] = true;
  }

  set.ids_ = IdTable(removals.size() + all.ends);
  for (const ArtifactRemoval& r : removals) set.ids_.Insert(r.hash, where.ArtifactRef(r.artifact), where);
  touchingOnes([&](std::size_t rel, std::size_t childEnd, std::uint64_t hash, std::size_t oldArtifact) {
    const std::uint32_t ref = where.EndRef(rel, childEnd);
    if (kernelOnly[oldArtifact] && kernelEndIsArtifact[kernelEnds.Find(where(ref), hash, where)]) return;
    set.ids_.InsertShared(hash, ref, where);
  });
  return set;
}

OldIrrelevantVersions getOldIrrelevantVersions(Value root, const RemovalThreads& threads) {
  Walker walker(threads);
  return oldVersions(root, walker);
}

RemovalSet getArtifactOrFileIdsToRemove(Value root, const OldIrrelevantVersions& old, const RemovalThreads& threads) {
  Walker walker(threads);
  return RemovalSetBuilder::build(root, old, walker);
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
  return RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = FilterThreads(doc)});
}

Document& RemoveIrrelevantVersionsFromSbom(Document& doc, const RemovalThreads& threads) {
  Value root = doc.Root();
  Walker walker(threads);
  // The working memory a pass has freed (vectors the helpers allocated, which the allocator would keep)
  // goes back to the system before the next pass.
  auto releaseFreed = [] { malloc_trim(0); };
  OldIrrelevantVersions old = oldVersions(root, walker);
  releaseFreed();
  // "Old kernel versions: [...], old Node.js versions: [...], old Python versions: [...]"
  std::string line;
  for (std::size_t k = 0; k < kFamilies.size(); ++k)
    line += fmt::format("{}ld {} versions: {}", k == 0 ? "O" : ", o", kFamilies[k].Name, formatList(old[k]));
  base::LogLine(line);
  line = std::string();
  const RemovalSet removal = RemovalSetBuilder::build(root, std::move(old), walker);
  releaseFreed();

  const ListNames names(root);
  auto keep = [&](std::size_t, Value e) { return keepById(e, names, removal); };
  Value artifacts = listMember(root, "artifacts"), files = listMember(root, "files");
  Value relations = listMember(root, "artifactRelationships");
  filterList(doc, "artifacts", walker, walker.ArtifactParts(artifacts.Size()), keep);
  filterList(doc, "artifactRelationships", walker, walker.ListParts(relations.Size()), [&](std::size_t i, Value e) {
    if (removal.TouchesOld(i)) return false;
    std::string_view parent, child;
    return relationEnds(e, names, parent, child) && !removal.Contains(parent) && !removal.Contains(child);
  });
  filterList(doc, "files", walker, walker.ListParts(files.Size()), keep);
  return doc;
}

}  // namespace orv::sbom
