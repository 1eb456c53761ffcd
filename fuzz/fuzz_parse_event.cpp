// parseEvent on arbitrary bodies: no crash, and an alert it decodes is one stripOrvaneTags can rewrite.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"
#include "threat/proxy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::base::SetLogDestinations({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bool failed = true;
  orv::threat::FalcoPayload p = orv::threat::parseEvent(body, failed);
  if (!failed && !orv::threat::stripOrvaneTags(body)) std::abort();
  (void)orv::threat::hasOrvaneTag(p.Tags);
  return 0;
}
