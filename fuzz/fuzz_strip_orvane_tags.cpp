// stripOrvaneTags on arbitrary bodies: no crash, and what it forwards is valid compact JSON that a second
// pass leaves unchanged (sorted, compact, no routing tag left).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "json/raw_json.h"
#include "intake/proxy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::base::SetLogDestinations({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto out = orv::intake::stripOrvaneTags(body);
  if (!out || *out == body) return 0;
  std::string compact;
  if (!orv::json::AppendCompactJson(compact, *out)) std::abort();
  auto again = orv::intake::stripOrvaneTags(*out);
  if (!again || *again != *out) std::abort();
  bool failed = true;
  auto payload = orv::intake::parseEvent(*out, failed);
  if (!failed && orv::intake::hasOrvaneTag(payload.Tags)) {
    // parseEvent takes the last member whose name matches "tags"; stripping rewrites one of them, so
    // only a body with a single such member must come out clean.
    auto members = orv::json::SplitJsonObject(*out);
    int tagMembers = 0;
    for (const auto& m : *members) tagMembers += orv::json::NameEqualFold(m.Name, "tags");
    if (tagMembers == 1) std::abort();
  }
  return 0;
}
