/*
 * Helpers that pull text, numbers and durations out of a line and give an empty view, 0 or nullopt
 * when the input does not fit. parseDuration is the largest: its file-local digit readers eat from
 * the front of one string_view, which therefore doubles as the parsing position. No state is kept
 * between calls, and the function returned by SinceStart carries its own copy of the start time.
 */
#include "scanner/observe/lines.h"

#include <re2/re2.h>

#include <charconv>

namespace orv::scanner::observe {

ElapsedClock SinceStart(std::chrono::steady_clock::time_point start) {
  return [start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  };
}

std::string_view firstSubmatch(const re2::RE2& pattern, std::string_view line) {
  re2::StringPiece capture;
  // A pattern without a capture group makes PartialMatch fail too, so it gives the empty view even
  // for a line it fits.
  if (!re2::RE2::PartialMatch(line, pattern, &capture)) return {};
  return std::string_view(capture.data(), capture.size());
}

int64_t wholeNumber(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Leftover text counts as failure: "12ms" stops at the m and gives 0, while "-5" is accepted
  // whole.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Consumes leading decimal digits; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x * 10 plus a digit cannot wrap; the check after it
    // catches the few values just above 1<<63.
    if (x > kSignBit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kSignBit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; past 63 bits it stops gaining precision rather than failing.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Skipped digits still advance i, so the caller finds the unit right behind them.
    if (overflow) continue;
    if (x > (kSignBit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kSignBit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // micro sign, Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" need no unit either.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    size_t before = s.size();
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return std::nullopt;
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::nullopt;  // ".s", "-.s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // no unit
    auto unit = unitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;
    // Dividing the limit instead of multiplying v finds the overflow before it can happen.
    if (v > kSignBit / *unit) return std::nullopt;
    v *= *unit;
    // For "1.5s" v is 1'000'000'000, f is 5 and scale is 10, so this adds 500'000'000.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kSignBit) return std::nullopt;
    }
    d += v;
    if (d > kSignBit) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-d));  // -(1<<63) wraps to the minimum
  if (d > kSignBit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

double toSeconds(std::chrono::nanoseconds d) {
  int64_t sec = d.count() / 1'000'000'000;
  int64_t nsec = d.count() % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

std::string boundedText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[n] is the first byte left out; while it is a continuation byte the cut lies inside a
  // character. Cutting the three bytes of "aé" to 2 gives "a".
  size_t n = max;
  // Step back over continuation bytes so a multi-byte character is not split.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++k) --n;
  return std::string(text.substr(0, n));
}

}  // namespace orv::scanner::observe
