// Any input as an SBOM, through the scanner's own tree: parse the first value, filter, write. Checks
//  - the tree accepts exactly what the general-purpose parser (Boost.JSON) accepts, and without the filter
//    writes byte for byte what the general writer writes, in both number modes;
//  - the filtered text parses again and reaches a fixed point after one more round (the first round turns
//    invalid UTF-8 into \ufffd escapes and integers into doubles);
//  - a parse on several threads, splitting wherever the text allows, gives the same tree or error.
// Nothing may crash, overflow the stack or fail to serialise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/compact_json.h"
#include "json/compact_json_internal.h"
#include "json/json.h"
#include "base/logger.h"
#include "sbom/remove_irrelevant_versions.h"
#include "sbom/utils.h"

namespace {

using orv::json::CompactJson;

std::string write(const CompactJson& tree, bool asDoubles) {
  std::string out;
  CompactJson::WriteOptions opts;
  opts.NumbersAsDoubles = asDoubles;
  if (!tree.AppendCompactSorted(out, opts)) std::abort();
  return out;
}

// The written text (both number modes) or the error of text parsed with opts.
std::string outcome(std::string_view text, bool firstOnly, const CompactJson::ParseOptions& opts,
                    const orv::json::CompactJsonTuning& tuning = {}) {
  auto tree = orv::json::CompactJsonInternals::ParseText(text, firstOnly, opts, tuning);
  if (!tree) return "error: " + tree.error().Text();
  return write(*tree, false) + "\n" + write(*tree, true);
}

std::string roundTrip(std::string_view text) {
  auto tree = CompactJson::Parse(text);
  if (!tree) std::abort();
  return write(*tree, true);
}

// Inputs where the two parsers may disagree by design: numbers whose exponent alone overflows a 64-bit
// integer, which Boost refuses outright and we read as 0 or infinity.
bool hugeExponent(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 18) return true;
  }
  return false;
}

// Inputs that may hold the integer -0, which Boost keeps as the integer 0 while our tree, writing every
// number as a double, writes the double -0 (found anywhere, strings included: it only skips a check).
bool negativeZeroInteger(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    orv::base::SetLogDestinations({});
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto ours = CompactJson::Parse(text);
  auto general = orv::json::ParseJson(text);
  if (static_cast<bool>(ours) != static_cast<bool>(general) && !hugeExponent(text)) std::abort();
  if (ours && general) {
    for (bool asDoubles : {false, true}) {
      if (asDoubles && negativeZeroInteger(text)) continue;
      auto want = orv::json::WriteCompactSorted(general->Root(), {.NumbersAsDoubles = asDoubles});
      if (!want || write(*ours, asDoubles) != *want) std::abort();
    }
  }

  CompactJson::ParseOptions split;
  split.Threads = 3;
  orv::json::CompactJsonTuning everywhere;
  everywhere.ParseSplitAtLeast = 0;
  everywhere.ListAtLeast = 0;
  for (bool firstOnly : {false, true})
    if (outcome(text, firstOnly, split, everywhere) != outcome(text, firstOnly, {})) std::abort();

  auto first = CompactJson::ParseFirst(text);
  if (!first) return 0;
  auto kind = first->Root().GetKind();
  if (kind != CompactJson::Kind::kObject && kind != CompactJson::Kind::kNull) return 0;
  orv::sbom::Document doc(std::move(*first));
  orv::sbom::RemoveIrrelevantVersionsFromSbom(doc);
  auto filtered = orv::sbom::MarshalSBOM(doc);
  if (!filtered) std::abort();
  std::string second = roundTrip(*filtered);
  if (roundTrip(second) != second) std::abort();
  return 0;
}
