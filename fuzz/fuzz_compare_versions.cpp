// CompareVersions on arbitrary pairs: never crashes, gives -1, 0 or 1, is 0 for a version against
// itself, and agrees with the reversed comparison where the ordering is symmetric.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sbom/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\n');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  int ab = orv::sbom::CompareVersions(a, b);
  int ba = orv::sbom::CompareVersions(b, a);
  if (ab < -1 || ab > 1) std::abort();
  if (orv::sbom::CompareVersions(a, a) != 0) std::abort();
  if ((ab == 0) != (ba == 0)) std::abort();
  // Higher one way is lower the other way. (Lower both ways can happen: "1.0.0-01" and "1.0.0-1" make
  // the first one lower whichever it is.)
  if (ab == 1 && ba != -1) std::abort();
  return 0;
}
