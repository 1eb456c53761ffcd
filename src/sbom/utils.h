#pragma once

// Reading and writing Syft's SBOM document, the members the filtering looks at, the small string helpers
// the version families share, and the version ordering used to find the newest version of a family.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact_json.h"
#include "base/error.h"
#include "json/json.h"

namespace orv::sbom {

using Value = json::CompactJson::Value;

// The SBOM as read, as a read-only tree, together with the elements that the filtering took out of its
// lists: removal marks elements, and the written form leaves them out. The root is an object, or null
// for a file that holds only null.
class Document {
 public:
  Document() = default;
  explicit Document(json::CompactJson tree) : tree_(std::move(tree)) {}

  // Absent (written as null) for a default document.
  Value Root() const { return tree_ ? tree_->Root() : Value(); }
  // From now on the array list is written without the elements whose keep entry is false.
  void FilterList(Value list, std::vector<bool> keep);
  // The lists filtered so far, for the writer.
  std::span<const json::CompactJson::ListFilter> Filters() const { return filters_; }
  const json::CompactJson* Tree() const { return tree_ ? &*tree_ : nullptr; }

 private:
  std::optional<json::CompactJson> tree_;
  std::vector<std::unique_ptr<std::vector<bool>>> keep_;  // stable addresses for filters_
  std::vector<json::CompactJson::ListFilter> filters_;
};

// Flavour endings of kernel package names and versions, tried in this order.
inline constexpr std::array<std::string_view, 3> kKernelFlavourSuffixes = {"-aws", "-azure", "-generic"};

// Reads the first JSON value of the file; bytes after it are ignored. Fails with "failed to open SBOM
// file: ..." or "failed to decode SBOM file: ..." (syntax, read error, or a top level that is neither an
// object nor null). Blocking I/O; any thread.
base::Result<Document> GetSBOM(const std::filesystem::path& path);

// Threads for reading, parsing, filtering and writing a large SBOM: the processors this process may
// use (affinity mask and cgroup CPU quota), at most six. Syft, the resource-limited child, has ended by
// the time the filter runs.
int FilterThreads();
// Threads for filtering and writing the document: one per 3 MiB of its text, at most FilterThreads().
// Starting a thread and waking it costs up to a millisecond on a virtual machine, as long as a few MB
// of the work takes, so a smaller document runs on fewer.
int FilterThreads(const Document& doc);

// The document in its one written form: compact, members sorted by name at every depth, every number as
// a double, filtered elements left out. Fails only for a number that cannot be written.
base::Result<std::string> MarshalSBOM(const Document& doc);
// The same text handed to sink in pieces of a few MiB.
base::Result<> WriteSBOMTo(const Document& doc, const json::JsonSink& sink);

// The "version", "type", "name" and "id" members of an artifact; each empty when missing or not a string.
// The views point into the document.
struct ArtifactData {
  std::string_view Version;
  std::string_view Type;
  std::string_view Name;
  std::string_view Id;
};
ArtifactData GetArtifactDataFromMap(Value artifact);

std::string_view RemovePrefix(std::string_view s, std::string_view prefix);
std::string_view RemoveSuffix(std::string_view s, std::string_view suffix);
// Each affix is tried once, in list order, on the result of the previous step.
std::string_view RemovePrefixes(std::string_view s, std::span<const std::string_view> prefixes);
std::string_view RemoveSuffixes(std::string_view s, std::span<const std::string_view> suffixes);
// True when s is not empty and begins (ends) with at least one of the affixes.
bool HasPrefixes(std::string_view s, std::span<const std::string_view> prefixes);
bool HasSuffixes(std::string_view s, std::span<const std::string_view> suffixes);

// -1, 0 or 1 as version a is lower than, equal to or higher than b. Never fails: a version that does not
// parse is lower than one that does, and two that do not parse compare byte by byte.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace orv::sbom
