// Any input as an SBOM: parse the first value, filter, write; the written text must parse again and
// reach a fixed point after one more round (the first round turns invalid UTF-8 into \ufffd escapes and
// integers into doubles). Nothing may crash, overflow the stack or fail to serialise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/logger.h"
#include "sbom/remove_irrelevant_versions.h"
#include "sbom/utils.h"

namespace {

std::string roundTrip(std::string_view text) {
  auto doc = orv::base::ParseJson(text);
  if (!doc) std::abort();
  auto out = orv::sbom::MarshalSBOM(doc->Root());
  if (!out) std::abort();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    orv::base::SetLogDestinations({});
    return true;
  }();
  (void)quiet;
  auto doc = orv::base::ParseFirstJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !(doc->Root().is_object() || doc->Root().is_null())) return 0;
  orv::sbom::RemoveIrrelevantVersionsFromSbom(*doc);
  auto first = orv::sbom::MarshalSBOM(doc->Root());
  if (!first) std::abort();
  std::string second = roundTrip(*first);
  if (roundTrip(second) != second) std::abort();
  return 0;
}
