#include "scanner/capture/text.h"

#include <cstdint>

#include "base/strings.h"

namespace orv::scanner::capture {
namespace {

// The length of the white-space character at the front (or back) of s, or 0 when there is none there.
// Every non-ASCII white-space character is two bytes led by C2 or three led by E1, E2 or E3.
size_t spaceAtFront(std::string_view s) {
  auto c = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if (c(0) < 0x80) return base::IsSpace(c(0)) ? 1 : 0;
  if (s.size() >= 2 && c(0) == 0xC2 && (c(1) == 0x85 || c(1) == 0xA0)) return 2;
  if (s.size() >= 3 && (c(1) & 0xC0) == 0x80 && (c(2) & 0xC0) == 0x80 &&
      (c(0) == 0xE1 || c(0) == 0xE2 || c(0) == 0xE3)) {
    char32_t r = (char32_t(c(0) & 0x0F) << 12) | (char32_t(c(1) & 0x3F) << 6) | char32_t(c(2) & 0x3F);
    return base::IsSpace(r) ? 3 : 0;
  }
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  auto c = [&](size_t i) { return static_cast<uint8_t>(s[s.size() - 1 - i]); };  // from the end
  if (s.empty()) return 0;
  if (c(0) < 0x80) return base::IsSpace(c(0)) ? 1 : 0;
  if (s.size() >= 2 && c(1) == 0xC2 && (c(0) == 0x85 || c(0) == 0xA0)) return 2;
  if (s.size() >= 3) return spaceAtFront(s.substr(s.size() - 3)) == 3 ? 3 : 0;
  return 0;
}

}  // namespace

re2::RE2::Options LatinOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace orv::scanner::capture
