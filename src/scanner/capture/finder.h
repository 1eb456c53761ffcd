#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::scanner::capture {

// Finds a fixed text in byte strings, fast enough to run on every line of a trace-level scan. It tests
// two of the needle's rarer bytes sixteen positions at a time and compares the whole needle only where
// both agree. Immutable after construction; any thread may use it.
class substringFinder {
 public:
  static constexpr size_t npos = std::string_view::npos;

  explicit substringFinder(std::string needle);

  // The position of the first occurrence in hay, or npos. An empty needle is found at 0.
  size_t find(std::string_view hay) const;
  bool in(std::string_view hay) const { return find(hay) != npos; }
  std::string_view needle() const { return needle_; }

 private:
  std::string needle_;
  size_t rare1_ = 0, rare2_ = 0;  // positions of the two bytes tested first
};

}  // namespace orv::scanner::capture
