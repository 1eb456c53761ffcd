#include "sbom/remove_irrelevant_versions.h"

#include <cstdint>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/logger.h"
#include "sbom/versionhelpers/linuxkernel.h"
#include "sbom/versionhelpers/nodejs.h"
#include "sbom/versionhelpers/python.h"

namespace orv::sbom {
namespace json = boost::json;
namespace vh = versionhelpers;

namespace {

const json::array* listMember(const json::value& root, std::string_view key) {
  if (!root.is_object()) return nullptr;
  auto it = root.get_object().find(key);
  if (it == root.get_object().end() || !it->value().is_array()) return nullptr;
  return &it->value().get_array();
}

std::string formatList(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// Both ends of a relationship, when it is an object whose "parent" and "child" are strings.
bool relationEnds(const json::value& rel, std::string_view& parent, std::string_view& child) {
  if (!rel.is_object()) return false;
  const json::object& o = rel.get_object();
  auto p = o.find("parent");
  auto c = o.find("child");
  if (p == o.end() || c == o.end() || !p->value().is_string() || !c->value().is_string()) return false;
  parent = p->value().get_string();
  child = c->value().get_string();
  return true;
}

// The related ids of every old artifact, found in one pass over the relationships so that the cost does
// not grow with the number of old artifacts. Per artifact the order and duplicates are those of a scan of
// the relationships for its id alone.
class RelationIndex {
 public:
  // Numbers each distinct id; ids must outlive the index.
  void Want(std::string_view id) { ids_.Insert(id, static_cast<std::uint32_t>(ids_.Size())); }
  bool Empty() const { return ids_.Size() == 0; }

  void Build(const json::value& root) {
    std::vector<std::pair<std::uint32_t, std::string_view>> found;
    if (const json::array* rels = listMember(root, "artifactRelationships"); rels != nullptr && !Empty()) {
      for (const json::value& rel : *rels) {
        std::string_view parent, child;
        if (!relationEnds(rel, parent, child)) continue;
        if (std::uint32_t k = ids_.Find(parent); k != IdTable::kMissing) found.emplace_back(k, child);
        if (std::uint32_t k = ids_.Find(child); k != IdTable::kMissing) found.emplace_back(k, parent);
      }
    }
    // Group by id keeping relationship order (a counting sort is stable).
    start_.assign(ids_.Size() + 1, 0);
    for (const auto& f : found) ++start_[f.first + 1];
    for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
    related_.resize(found.size());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (const auto& f : found) related_[next[f.first]++] = f.second;
  }

  std::span<const std::string_view> Related(std::string_view id) const {
    std::uint32_t k = ids_.Find(id);
    if (k == IdTable::kMissing) return {};
    return std::span<const std::string_view>(related_.data() + start_[k], start_[k + 1] - start_[k]);
  }

 private:
  IdTable ids_;
  std::vector<std::size_t> start_;
  std::vector<std::string_view> related_;
};

// Keeps the elements of the list member key that keep accepts, in order. All decisions are taken before
// any element moves, since the removal set views strings inside these lists. A missing or non-list
// member stays as it is; a list that ends up empty stays an (empty) list.
struct ListFilter {
  json::value* member = nullptr;
  std::vector<bool> keep;
  std::size_t kept = 0;
};

template <class Keep>
ListFilter decide(json::value& root, std::string_view key, Keep keepFn) {
  ListFilter f;
  if (!root.is_object()) return f;
  auto it = root.get_object().find(key);
  if (it == root.get_object().end() || !it->value().is_array()) return f;
  f.member = &it->value();
  const json::array& list = f.member->get_array();
  f.keep.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    f.keep[i] = keepFn(list[i]);
    f.kept += f.keep[i] ? 1 : 0;
  }
  return f;
}

void apply(ListFilter& f) {
  if (f.member == nullptr) return;
  json::array& list = f.member->get_array();
  if (f.kept == list.size()) return;
  json::array out(list.storage());
  out.reserve(f.kept);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (f.keep[i]) out.push_back(std::move(list[i]));
  *f.member = std::move(out);
}

bool keepById(const json::value& e, const IdSet& removal) {
  if (!e.is_object()) return false;
  const json::object& o = e.get_object();
  auto id = o.find("id");
  if (id == o.end() || !id->value().is_string()) return false;
  const json::string& s = id->value().get_string();
  return !removal.Contains(std::string_view(s.data(), s.size()));
}

}  // namespace

OldIrrelevantVersions getOldIrrelevantVersions(const json::value& root) {
  const json::array* artifacts = listMember(root, "artifacts");
  if (artifacts == nullptr) return {};
  std::vector<std::string> versions[3];
  std::string latest[3];
  for (const json::value& e : *artifacts) {
    if (!e.is_object()) continue;
    const json::object& a = e.get_object();
    int family = 0;
    std::string_view v = vh::linuxkernel::GetRelevantArtifactVersion(a);
    if (v.empty()) {
      family = 1;
      v = vh::nodejs::GetRelevantArtifactVersion(a);
    }
    if (v.empty()) {
      family = 2;
      v = vh::python::GetRelevantArtifactVersion(a);
    }
    if (v.empty()) continue;
    versions[family].emplace_back(v);
    // Ties keep the first version seen.
    if (latest[family].empty() || CompareVersions(v, latest[family]) == 1) latest[family] = v;
  }
  base::LogLine("Latest kernel version: " + latest[0]);
  base::LogLine("Latest Node.js version: " + latest[1]);
  base::LogLine("Latest Python version: " + latest[2]);
  return OldIrrelevantVersions{vh::linuxkernel::GetOldVersions(versions[0], latest[0]),
                               vh::nodejs::GetOldVersions(versions[1], latest[1]),
                               vh::python::GetOldVersions(versions[2], latest[2])};
}

IdSet getArtifactOrFileIdsToRemove(const json::value& root, const OldIrrelevantVersions& old) {
  IdSet removal;
  const json::array* artifacts = listMember(root, "artifacts");
  if (artifacts == nullptr) return removal;
  const vh::OldVersions kernel(old.Kernel), node(old.NodeJS), python(old.Python);

  struct OldArtifact {
    std::string_view id;
    bool kernelRpm;
  };
  std::vector<OldArtifact> olds;
  RelationIndex related;
  for (const json::value& e : *artifacts) {
    if (!e.is_object()) continue;
    const json::object& a = e.get_object();
    ArtifactData d = GetArtifactDataFromMap(a);
    if (d.Name.empty()) {
      removal.Insert(d.Id);  // nameless artifacts always go, even with an empty id
      continue;
    }
    if (d.Version.empty()) continue;
    if (!vh::linuxkernel::IsOldVersion(a, kernel) && !vh::nodejs::IsOldVersion(a, node) &&
        !vh::python::IsOldVersion(a, python))
      continue;
    removal.Insert(d.Id);
    olds.push_back(OldArtifact{d.Id, vh::linuxkernel::IsKernelDerivedRPM(a)});
    related.Want(d.Id);
  }
  if (olds.empty()) return removal;
  related.Build(root);

  // The name index is only asked about related ids of kernel-derived RPMs: their related packages stay.
  IdTable artifactIds;
  bool anyKernelRpm = false;
  for (const OldArtifact& o : olds) anyKernelRpm = anyKernelRpm || o.kernelRpm;
  if (anyKernelRpm) {
    for (const json::value& e : *artifacts) {
      if (!e.is_object()) continue;
      std::string_view id = StringMember(e.get_object(), "id");
      if (!id.empty()) artifactIds.Insert(id);
    }
  }
  for (const OldArtifact& o : olds) {
    for (std::string_view r : related.Related(o.id)) {
      if (o.kernelRpm && artifactIds.Contains(r)) continue;
      removal.Insert(r);
    }
  }
  return removal;
}

std::vector<std::string> getRelationArtifacts(const json::value& root, std::string_view id) {
  RelationIndex index;
  index.Want(id);
  index.Build(root);
  std::span<const std::string_view> found = index.Related(id);
  return std::vector<std::string>(found.begin(), found.end());
}

Document& RemoveIrrelevantVersionsFromSbom(Document& doc) {
  json::value& root = doc.Root();
  OldIrrelevantVersions old = getOldIrrelevantVersions(root);
  base::Logf("Old kernel versions: {}, old Node.js versions: {}, old Python versions: {}", formatList(old.Kernel),
             formatList(old.NodeJS), formatList(old.Python));
  IdSet removal = getArtifactOrFileIdsToRemove(root, old);

  ListFilter artifacts = decide(root, "artifacts", [&](const json::value& e) { return keepById(e, removal); });
  ListFilter files = decide(root, "files", [&](const json::value& e) { return keepById(e, removal); });
  ListFilter relations = decide(root, "artifactRelationships", [&](const json::value& e) {
    std::string_view parent, child;
    return relationEnds(e, parent, child) && !removal.Contains(parent) && !removal.Contains(child);
  });
  apply(artifacts);
  apply(files);
  apply(relations);
  return doc;
}

}  // namespace orv::sbom
