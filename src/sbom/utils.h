#pragma once

// Reading and writing Syft's SBOM document, the members the filtering looks at, the small string helpers
// the version helpers share, and the version ordering used to find the newest version of a family.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"

namespace orv::sbom {

// The SBOM as a generic tree. Its root is an object, or null for a file that holds only null.
using Document = base::JsonDocument;

// Flavour endings of kernel package names and versions, tried in this order.
inline constexpr std::array<std::string_view, 3> kKernelFlavourSuffixes = {"-aws", "-azure", "-generic"};

// Reads the first JSON value of the file; bytes after it are ignored. Fails with "failed to open SBOM
// file: ..." or "failed to decode SBOM file: ..." (syntax, read error, or a top level that is neither an
// object nor null). Blocking I/O; any thread.
base::Result<Document> GetSBOM(const std::filesystem::path& path);

// The document in its one written form: compact, members sorted by name at every depth, every number as
// a double. Fails only for a number outside double range.
base::Result<std::string> MarshalSBOM(const boost::json::value& root);
// The same text handed to sink in pieces of about 1 MiB (see base::WriteCompactSortedTo).
base::Result<> WriteSBOMTo(const boost::json::value& root, const base::JsonSink& sink);

// The "version", "type", "name" and "id" members of an artifact; each empty when missing or not a string.
// The views point into the artifact.
struct ArtifactData {
  std::string_view Version;
  std::string_view Type;
  std::string_view Name;
  std::string_view Id;
};
ArtifactData GetArtifactDataFromMap(const boost::json::object& artifact);

// The member's text, or empty when it is missing or not a string.
std::string_view StringMember(const boost::json::object& obj, std::string_view key);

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
