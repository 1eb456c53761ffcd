#pragma once

// UTF-8 decoding and encoding, inline because the JSON writers and the alert path run it per character.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The width (1 to 4) of the valid UTF-8 sequence at the front of p[0, n) with its code point in rune, or 0
// when none starts there: overlong forms, surrogates, code points above U+10FFFF and sequences cut short
// are invalid. n must be at least 1.
inline int DecodeRune(const unsigned char* p, std::size_t n, char32_t& rune) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    rune = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range rules out overlong forms (after E0) and surrogates (after ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Likewise overlong forms (after F0) and code points above U+10FFFF (after F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    rune = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The same for the sequence at s[i]; i must be inside s.
inline int DecodeRune(std::string_view s, std::size_t i, char32_t& rune) {
  return DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, rune);
}

// Appends the UTF-8 form of a code point; the caller gives a valid one.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace orv::base
