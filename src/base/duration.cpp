#include "base/duration.h"

#include <cmath>

#include <fmt/format.h>

namespace orv::base {

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  bool negative = ns < 0;
  // Work on the magnitude in unsigned arithmetic so the most negative value does not overflow.
  unsigned long long mag = negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  unsigned long long secs = mag / 1'000'000'000ULL;
  if (mag % 1'000'000'000ULL >= 500'000'000ULL) ++secs;
  if (secs == 0) return "0s";
  unsigned long long h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string sign = negative ? "-" : "";
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

double RoundTenth(double v) { return std::round(v * 10) / 10; }

}  // namespace orv::base
