#include "scanner/capture/finder.h"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orv::scanner::capture {
namespace {

// How common a byte is in log text, higher for more common: white space, lower-case letters in their
// English order, punctuation of paths and key=value fields. Everything else counts as rare.
int commonness(unsigned char c) {
  static constexpr std::string_view kByFrequency = " etaoinsrhldcu/m=.fpg-wybv_k0123456789\"[]:xjqz";
  size_t at = kByFrequency.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(kByFrequency.size() - at);
}

// Whether the needle stands at p. Inline rather than memcmp: a call inside the search loops would make
// the compiler keep the vector registers on the stack.
inline bool sameBytes(const char* p, std::string_view needle) {
  for (size_t k = 0; k < needle.size(); ++k) {
    if (p[k] != needle[k]) return false;
  }
  return true;
}

#if defined(__x86_64__)
// The first start at or after i (up to last) where both rare bytes match and the needle follows, or npos;
// stops early, leaving *next at the first start it did not test.
__attribute__((target("avx2"))) size_t findAvx2(const char* h, size_t last, std::string_view needle,
                                                size_t r1, size_t r2, size_t* next) {
  const __m256i v1 = _mm256_set1_epi8(needle[r1]), v2 = _mm256_set1_epi8(needle[r2]);
  size_t i = 0;
  for (; i + 32 <= last + 1; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + r1));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + r2));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, v1), _mm256_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytes(h + at, needle)) return at;
      mask &= mask - 1;
    }
  }
  *next = i;
  return std::string_view::npos;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

substringFinder::substringFinder(std::string needle) : needle_(std::move(needle)) {
  if (needle_.size() < 2) return;
  // The two rarest bytes at distinct positions.
  for (size_t i = 0; i < needle_.size(); ++i) {
    if (commonness(static_cast<unsigned char>(needle_[i])) <
        commonness(static_cast<unsigned char>(needle_[rare1_])))
      rare1_ = i;
  }
  rare2_ = rare1_ == 0 ? 1 : 0;
  for (size_t i = 0; i < needle_.size(); ++i) {
    if (i != rare1_ && commonness(static_cast<unsigned char>(needle_[i])) <
                           commonness(static_cast<unsigned char>(needle_[rare2_])))
      rare2_ = i;
  }
}

size_t substringFinder::find(std::string_view hay) const {
  const size_t n = needle_.size();
  if (n == 0) return 0;
  if (hay.size() < n) return npos;
  const char* h = hay.data();
  if (n == 1) {
    const void* p = std::memchr(h, needle_[0], hay.size());
    return p == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(p) - h);
  }
  const size_t last = hay.size() - n;  // the last possible start
  const char b1 = needle_[rare1_], b2 = needle_[rare2_];
  size_t i = 0;
#if defined(__x86_64__)
  if (kHasAvx2 && last >= 31) {
    size_t at = findAvx2(h, last, needle_, rare1_, rare2_, &i);
    if (at != npos) return at;
  }
  const __m128i v1 = _mm_set1_epi8(b1), v2 = _mm_set1_epi8(b2);
  // Each block tests the starts i..i+15, all of which leave room for the needle.
  for (; i + 16 <= last + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + rare1_));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + rare2_));
    auto mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytes(h + at, needle_)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (h[i + rare1_] == b1 && h[i + rare2_] == b2 && std::memcmp(h + i, needle_.data(), n) == 0) return i;
  }
  return npos;
}

}  // namespace orv::scanner::capture
