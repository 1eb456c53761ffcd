#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace orv::scanner::observe {

// Gives the time elapsed since a scan attempt started.
using ElapsedClock = std::function<std::chrono::nanoseconds()>;

// A clock whose readings are the steady time elapsed since start.
ElapsedClock SinceStart(std::chrono::steady_clock::time_point start);

// The text of the pattern's first capture in its first match in line (a view into line), or the empty
// text when the pattern does not match.
std::string_view firstSubmatch(const re2::RE2& pattern, std::string_view line);

// The captured decimal number, or 0 when the text does not convert to a 64-bit integer (too large, empty
// or not a number).
int64_t wholeNumber(std::string_view text);

// Reads the duration notation Syft prints: an optional sign and a sequence of decimal numbers, each with
// an optional fraction and a unit among ns, us, µs, μs, ms, s, m and h ("350ms", "1.5s", "2m3.04s"); the
// single text "0" is zero. Anything else, or a value beyond about 292 years, gives nothing.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A duration in seconds as a double: whole seconds plus the remaining nanoseconds.
double toSeconds(std::chrono::nanoseconds d);

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string boundedText(std::string_view text, size_t max);

}  // namespace orv::scanner::observe
