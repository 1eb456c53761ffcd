#include "sbom/remove_irrelevant_versions.h"

#include <unordered_map>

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

// The related ids of each wanted id, built in one pass over the relationships so that the cost does not
// grow with the number of old artifacts. Per id the order and duplicates are those of a scan of the
// relationships for that id alone.
using RelationIndex = std::unordered_map<std::string_view, std::vector<std::string_view>>;

void indexRelations(const json::value& root, RelationIndex& index) {
  const json::array* rels = listMember(root, "artifactRelationships");
  if (rels == nullptr || index.empty()) return;
  for (const json::value& rel : *rels) {
    std::string_view parent, child;
    if (!relationEnds(rel, parent, child)) continue;
    if (auto it = index.find(parent); it != index.end()) it->second.push_back(child);
    if (auto it = index.find(child); it != index.end()) it->second.push_back(parent);
  }
}

// Replaces the list member key with the elements keep accepts, in order. A missing or non-list member
// stays as it is; a list that ends up empty stays an (empty) list.
template <class Keep>
void filterList(json::value& root, std::string_view key, Keep keep) {
  if (!root.is_object()) return;
  auto it = root.get_object().find(key);
  if (it == root.get_object().end() || !it->value().is_array()) return;
  json::array& list = it->value().get_array();
  std::size_t kept = 0;
  for (const json::value& e : list) kept += keep(e) ? 1 : 0;
  if (kept == list.size()) return;
  json::array out(list.storage());
  out.reserve(kept);
  for (json::value& e : list)
    if (keep(e)) out.push_back(std::move(e));
  it->value() = std::move(out);
}

bool keepById(const json::value& e, const IdSet& removal) {
  if (!e.is_object()) return false;
  const json::object& o = e.get_object();
  auto id = o.find("id");
  if (id == o.end() || !id->value().is_string()) return false;
  const json::string& s = id->value().get_string();
  return !removal.contains(std::string_view(s.data(), s.size()));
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
  for (const json::value& e : *artifacts) {
    if (!e.is_object()) continue;
    const json::object& a = e.get_object();
    ArtifactData d = GetArtifactDataFromMap(a);
    if (d.Name.empty()) {
      removal.emplace(d.Id);  // nameless artifacts always go, even with an empty id
      continue;
    }
    if (d.Version.empty()) continue;
    if (!vh::linuxkernel::IsOldVersion(a, kernel) && !vh::nodejs::IsOldVersion(a, node) &&
        !vh::python::IsOldVersion(a, python))
      continue;
    removal.emplace(d.Id);
    olds.push_back(OldArtifact{d.Id, vh::linuxkernel::IsKernelDerivedRPM(a)});
  }
  if (olds.empty()) return removal;

  RelationIndex related;
  for (const OldArtifact& o : olds) related.try_emplace(o.id);
  indexRelations(root, related);

  // The name index is only asked about related ids of kernel-derived RPMs: their related packages stay.
  std::unordered_set<std::string_view> artifactIds;
  bool anyKernelRpm = false;
  for (const OldArtifact& o : olds) anyKernelRpm = anyKernelRpm || o.kernelRpm;
  if (anyKernelRpm) {
    for (const json::value& e : *artifacts) {
      if (!e.is_object()) continue;
      std::string_view id = StringMember(e.get_object(), "id");
      if (!id.empty()) artifactIds.insert(id);
    }
  }
  for (const OldArtifact& o : olds) {
    for (std::string_view r : related[o.id]) {
      if (o.kernelRpm && artifactIds.contains(r)) continue;
      removal.emplace(r);
    }
  }
  return removal;
}

std::vector<std::string> getRelationArtifacts(const json::value& root, std::string_view id) {
  RelationIndex index;
  index.try_emplace(id);
  indexRelations(root, index);
  const std::vector<std::string_view>& found = index[id];
  return std::vector<std::string>(found.begin(), found.end());
}

Document& RemoveIrrelevantVersionsFromSbom(Document& doc) {
  json::value& root = doc.Root();
  OldIrrelevantVersions old = getOldIrrelevantVersions(root);
  base::Logf("Old kernel versions: {}, old Node.js versions: {}, old Python versions: {}", formatList(old.Kernel),
             formatList(old.NodeJS), formatList(old.Python));
  IdSet removal = getArtifactOrFileIdsToRemove(root, old);

  filterList(root, "artifacts", [&](const json::value& e) { return keepById(e, removal); });
  filterList(root, "files", [&](const json::value& e) { return keepById(e, removal); });
  filterList(root, "artifactRelationships", [&](const json::value& e) {
    std::string_view parent, child;
    return relationEnds(e, parent, child) && !removal.contains(parent) && !removal.contains(child);
  });
  return doc;
}

}  // namespace orv::sbom
