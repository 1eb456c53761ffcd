/*
 * Orders version strings, and reads and writes the SBOM documents that the filter works on.
 * CompareVersions() cuts kernel flavour suffixes, parses both sides with parseVersion() and
 * compares segments first, then pre-releases; text that does not parse falls back to simpler
 * rules. GetSBOM() reads a file into a Document, FilterList() records which elements of a list to
 * keep, and MarshalSBOM() or WriteSBOMTo() leave the others out when writing. The tree itself is
 * not changed by the filtering.
 */
#include "sbom/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/cpus.h"

namespace orv::sbom {

namespace {

// Plain ASCII ranges, so neither the locale nor a negative char matters.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters of pre-release and metadata identifiers.
bool isIdentChar(char c) { return isDigit(c) || isLetter(c) || c == '-' || c == '~'; }

// pre and meta point into the parsed text, which has to outlive the Version. Both are empty when
// absent. segments holds at least three numbers after parsing: "1.2" becomes 1, 2, 0.
struct Version {
  std::vector<std::int64_t> segments;
  std::string_view pre;
  std::string_view meta;
};

// Fails on a number beyond 64 bits as well as on stray characters, so a version with such a
// segment does not parse at all.
std::optional<std::int64_t> parseInt64(std::string_view digits) {
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Consumes identifier characters followed by any number of "." and one or more identifier characters,
// starting at i (whose first identifier character has already been checked). False when a dot is not
// followed by an identifier character.
bool scanIdentifiers(std::string_view s, std::size_t& i) {
  while (i < s.size() && isIdentChar(s[i])) ++i;
  // A dot has to lead to another identifier, so "rc1." and "rc1..2" are refused.
  while (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isIdentChar(s[i])) return false;
    while (i < s.size() && isIdentChar(s[i])) ++i;
  }
  return true;
}

// The version grammar: optional "v", a core of dot-separated 64-bit numbers, an optional pre-release in
// one of two forms, optional "+" metadata; the whole string must match.
std::optional<Version> parseVersion(std::string_view s) {
  Version v;
  std::size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return std::nullopt;
    auto n = parseInt64(s.substr(start, i - start));
    if (!n) return std::nullopt;
    v.segments.push_back(*n);
    // A dot continues the core only before a digit. In "1.2.x" the second dot is left over, and
    // the pre-release check below refuses it.
    if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  if (i < s.size() && s[i] != '+') {
    // "-" and a digit; else an optional "-" and a letter, "-" or "~". The rest of either form is
    // the same identifier pattern, so the first form whose opening fits decides.
    std::size_t preStart;
    if (s[i] == '-' && i + 1 < s.size() && isDigit(s[i + 1])) {
      preStart = i + 1;
    } else if (s[i] == '-' && i + 1 < s.size() && (isLetter(s[i + 1]) || s[i + 1] == '-' || s[i + 1] == '~')) {
      preStart = i + 1;
    } else if (isLetter(s[i]) || s[i] == '-' || s[i] == '~') {
      // Covers a letter right after the core ("3.10rc1" gives "rc1") and a "-" with no identifier
      // character after it, which is then itself the pre-release.
      preStart = i;
    } else {
      return std::nullopt;
    }
    i = preStart + 1;
    if (!scanIdentifiers(s, i)) return std::nullopt;
    v.pre = s.substr(preStart, i - preStart);
  }
  if (i < s.size()) {
    if (s[i] != '+') return std::nullopt;
    std::size_t metaStart = ++i;
    if (i >= s.size() || !isIdentChar(s[i])) return std::nullopt;
    if (!scanIdentifiers(s, i)) return std::nullopt;
    v.meta = s.substr(metaStart, i - metaStart);
  }
  if (i != s.size()) return std::nullopt;
  while (v.segments.size() < 3) v.segments.push_back(0);
  return v;
}

// A decimal integer that fits in 64 bits, sign included ("-" is an identifier character).
std::optional<std::int64_t> numericIdentifier(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::string_view digits = id.front() == '-' ? id.substr(1) : id;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!isDigit(c)) return std::nullopt;
  // Digits too long for 64 bits give no number, and the identifier is then compared as text.
  return parseInt64(id);
}

int comparePreReleasePart(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  auto an = numericIdentifier(a);
  auto bn = numericIdentifier(b);
  // An empty part means that side has run out. It ranks below a number but above text: "rc1" is
  // lower than "rc1.2" and higher than "rc1.x".
  if (a.empty()) return bn ? -1 : 1;
  if (b.empty()) return an ? 1 : -1;
  if (an && !bn) return -1;
  if (!an && bn) return 1;
  // Text is ordered by bytes, so "rc10" is lower than "rc9".
  if (!an && !bn) return a > b ? 1 : -1;
  // Both numeric: equal values spelt differently ("01" and "1") make the first one lower.
  return *an > *bn ? 1 : -1;
}

// Goes part by part between the dots, and the first difference decides: for "70.13" and "70.5" the
// parts 70 are equal, then 13 > 5 gives 1.
int comparePreReleases(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  while (!a.empty() || !b.empty()) {
    std::size_t ad = a.find('.'), bd = b.find('.');
    std::string_view ap = a.substr(0, ad), bp = b.substr(0, bd);
    if (int c = comparePreReleasePart(ap, bp); c != 0) return c;
    a = ad == std::string_view::npos ? std::string_view() : a.substr(ad + 1);
    b = bd == std::string_view::npos ? std::string_view() : b.substr(bd + 1);
  }
  return 0;
}

bool allZero(const std::vector<std::int64_t>& segs, std::size_t from) {
  for (std::size_t k = from; k < segs.size(); ++k)
    if (segs[k] != 0) return false;
  return true;
}

int compareParsed(const Version& a, const Version& b) {
  // Equal canonical texts ("1.2.0-rc1+m"): the text is built from these three parts and can be split
  // back into them, so comparing the parts is the same test without building it.
  if (a.segments == b.segments && a.pre == b.pre && a.meta == b.meta) return 0;
  if (a.segments == b.segments) {
    // Metadata does not order versions: "1.2.3+a" and "1.2.3+b" compare equal.
    if (a.pre.empty() && b.pre.empty()) return 0;
    if (a.pre.empty()) return 1;
    if (b.pre.empty()) return -1;
    return comparePreReleases(a.pre, b.pre);
  }
  std::size_t common = std::min(a.segments.size(), b.segments.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (a.segments[k] != b.segments[k]) return a.segments[k] < b.segments[k] ? -1 : 1;
  }
  if (a.segments.size() > common && !allZero(a.segments, common)) return 1;
  if (b.segments.size() > common && !allZero(b.segments, common)) return -1;
  return 0;
}

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string underscoresToDots(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '_') c = '.';
  return out;
}

}  // namespace

int FilterThreads() { return std::clamp(base::UsableCpus(), 1, 6); }

int FilterThreads(const Document& doc) {
  constexpr std::size_t kBytesPerThread = 3 << 20;
  std::size_t bytes = doc.Tree() != nullptr ? doc.Tree()->InputText().size() : 0;
  // One thread for each full 3 MiB of input, within the limits: 10 MiB gives at most 3, and
  // anything below 6 MiB gives 1.
  return static_cast<int>(std::clamp<std::size_t>(bytes / kBytesPerThread, 1, static_cast<std::size_t>(FilterThreads())));
}

namespace {

json::CompactJson::WriteOptions writeOptions(const Document& doc, int threads) {
  json::CompactJson::WriteOptions o;
  o.NumbersAsDoubles = true;
  o.Filters = doc.Filters();
  o.Threads = threads;
  return o;
}
}  // namespace

void Document::FilterList(Value list, std::vector<bool> keep) {
  // The filter below keeps a bare pointer to this mask. Holding the mask by unique_ptr keeps its
  // address the same when keep_ grows.
  keep_.push_back(std::make_unique<std::vector<bool>>(std::move(keep)));
  filters_.push_back(json::CompactJson::ListFilter{list.Id(), keep_.back().get()});
}

base::Result<Document> GetSBOM(const std::filesystem::path& path) {
  json::CompactJson::ParseOptions opts;
  opts.Threads = FilterThreads();
  auto tree = json::CompactJson::ParseFile(path, true, opts);
  if (!tree) {
    if (tree.error().Failed == json::CompactJson::Step::kOpen)
      return base::Fail("failed to open SBOM file", tree.error().Err);
    return base::Fail("failed to decode SBOM file", tree.error().Err);
  }
  json::CompactJson::Kind kind = tree->Root().GetKind();
  // A null root is let through and later written as "null"; other kinds are refused here, so
  // callers need not check the root again.
  if (kind != json::CompactJson::Kind::kObject && kind != json::CompactJson::Kind::kNull) {
    return base::Fail("failed to decode SBOM file",
                      base::Error(fmt::format("json: cannot unmarshal {} into an SBOM document",
                                              json::CompactJson::KindName(kind)),
                                  base::Code::kInvalid));
  }
  return Document(std::move(*tree));
}

base::Result<std::string> MarshalSBOM(const Document& doc) {
  // A Document without a tree is written as JSON null, here and in WriteSBOMTo().
  if (doc.Tree() == nullptr) return std::string("null");
  std::string out;
  if (auto r = doc.Tree()->AppendCompactSorted(out, writeOptions(doc, 1)); !r)
    return base::Fail(r.error());
  return out;
}

base::Result<> WriteSBOMTo(const Document& doc, const json::JsonSink& sink) {
  if (doc.Tree() == nullptr) return sink("null");
  return doc.Tree()->WriteCompactSortedTo(sink, writeOptions(doc, FilterThreads(doc)));
}


ArtifactData GetArtifactDataFromMap(Value artifact) {
  return ArtifactData{artifact.StringMember("version"), artifact.StringMember("type"), artifact.StringMember("name"),
                      artifact.StringMember("id")};
}

std::string_view RemovePrefix(std::string_view s, std::string_view prefix) {
  if (!s.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view RemoveSuffix(std::string_view s, std::string_view suffix) {
  if (!s.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Each prefix is tried once, on what the earlier ones left, so the order counts: "a", "b" turns
// "abx" into "x", while "b", "a" leaves "bx".
std::string_view RemovePrefixes(std::string_view s, std::span<const std::string_view> prefixes) {
  for (std::string_view p : prefixes) s = RemovePrefix(s, p);
  return s;
}

std::string_view RemoveSuffixes(std::string_view s, std::span<const std::string_view> suffixes) {
  for (std::string_view x : suffixes) s = RemoveSuffix(s, x);
  return s;
}

bool HasPrefixes(std::string_view s, std::span<const std::string_view> prefixes) {
  // An empty text has no prefix, not even an empty one from the list.
  if (s.empty()) return false;
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool HasSuffixes(std::string_view s, std::span<const std::string_view> suffixes) {
  if (s.empty()) return false;
  for (std::string_view x : suffixes)
    if (s.ends_with(x)) return true;
  return false;
}

int CompareVersions(std::string_view a, std::string_view b) {
  a = RemoveSuffixes(a, kKernelFlavourSuffixes);
  b = RemoveSuffixes(b, kKernelFlavourSuffixes);
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  // An underscore is outside the grammar, so "5.14.0-70.el9_3" fails at first and is retried as
  // "5.14.0-70.el9.3". The retry counts only if both sides then parse; otherwise the first results
  // decide below.
  if ((!va || !vb) && (a.find('_') != std::string_view::npos || b.find('_') != std::string_view::npos)) {
    std::string a2 = underscoresToDots(a), b2 = underscoresToDots(b);
    auto ra = parseVersion(a2);
    auto rb = parseVersion(b2);
    if (ra && rb) return compareParsed(*ra, *rb);
  }
  // Two texts that do not parse are ordered by bytes, and a single one ranks below whatever does
  // parse.
  if (!va && !vb) return compareBytes(a, b);
  if (!va) return -1;
  if (!vb) return 1;
  return compareParsed(*va, *vb);
}

}  // namespace orv::sbom
