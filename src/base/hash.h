#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orv::base {

// A fast non-cryptographic hash of bytes for in-memory tables of names and ids (short texts): a few
// loads and multiplies for up to 16 bytes. Not for anything an attacker's collisions could hurt badly.
inline std::uint64_t HashBytes(std::string_view s) {
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::uint64_t{v};
  };
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 8) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load8(p + i)) * 0xbf58476d1ce4e5b9ULL;
      h ^= h >> 29;
    }
    a = h;
    b = load8(p + n - 8);
  } else if (n >= 4) {
    a = load4(p);
    b = load4(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  // Every input bit must reach the low bits, which pick the table slot.
  auto fmix = [](std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  };
  return fmix(a ^ fmix(b + n));
}

}  // namespace orv::base
