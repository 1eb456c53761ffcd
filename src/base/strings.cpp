/*
 * Text helpers for UTF-8 that need no locale: validating, trimming, splitting, ASCII case folding,
 * and quoting with its inverse. The scans by character decode one sequence at a time, and a failed
 * decode leaves the next step to the caller: trimming stops, Fields treats the byte as text,
 * quoting escapes it and Unquote replaces it. Results are built as new strings, so they do not
 * refer to the input.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace orv::base {

namespace {

// Decodes the UTF-8 sequence starting at s[i]; nullopt for an invalid one.
std::optional<std::pair<char32_t, size_t>> decodeAt(std::string_view s, size_t i) {
  char32_t c = 0;
  const int n = DecodeRune(s, i, c);
  if (n == 0) return std::nullopt;
  return std::pair<char32_t, size_t>{c, static_cast<size_t>(n)};
}

// The start of the last UTF-8 sequence ending at end (exclusive).
size_t lastStart(std::string_view s, size_t end) {
  // Needs end > 0. Steps back over continuation bytes, at most three, as a sequence has at most
  // four bytes. For "a" followed by E2 82 AC and end 4, i goes 3, 2, 1 and stops at E2. The bytes
  // found may still be invalid, so the caller has to decode them.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};
// Must be sorted and free of overlaps, because IsPrint searches it by bisection.
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decodeAt(s, i);
    if (!d) return false;
    i += d->second;
  }
  return true;
}

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Finds the first range that starts after c; the one before it is the only range that can
  // contain c. If there is none before it, c lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of printable ASCII, the usual text, are copied whole.
    size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++plain;
    }
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;

    char32_t c = 0;
    const int len = DecodeRune(s, i, c);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: FF followed by "a"
      // gives \xffa. That reads back unambiguously, since \x takes exactly two digits.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(i, static_cast<size_t>(len)));
    } else {
      switch (c) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
          else if (c < 0x10000)
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
          else
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(c));
      }
    }
    i += static_cast<size_t>(len);
  }
  out.push_back('"');
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form.
bool validRune(uint32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// The character a one-letter escape stands for, or 0 for any other letter.
char simpleEscape(char e) {
  switch (e) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '"': return '"';
    default: return 0;
  }
}

}  // namespace

// Consumes s from the front, so s[0] is the next undecoded byte on each round.
std::optional<std::string> Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<uint8_t>(s[0]);
    // An escaped quote never gets here, as the escape branch consumes it together with its
    // backslash.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c >= 0x80) {
      char32_t r = 0;
      const int n = DecodeRune(s, 0, r);
      if (n == 0) {
        AppendRune(out, kReplacementChar);
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, static_cast<size_t>(n)));
        s.remove_prefix(static_cast<size_t>(n));
      }
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    // A lone backslash at the end has nothing to escape.
    if (s.size() < 2) return std::nullopt;
    char e = s[1];
    s.remove_prefix(2);
    if (const char simple = simpleEscape(e); simple != 0) {
      out.push_back(simple);
      continue;
    }
    switch (e) {
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is fixed, and eight digits of four bits just fill the 32 bits of v, so
        // the shift loses nothing.
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() < n) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) {
          int h = hexValue(s[i]);
          if (h < 0) return std::nullopt;
          v = (v << 4) | static_cast<uint32_t>(h);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));  // a raw byte, not a character
        } else {
          if (!validRune(v)) return std::nullopt;
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Exactly three octal digits, the first already in e: \101 gives 1, then 8, then 65, which
        // is "A". \400 gives 256, does not fit a byte and is refused.
        uint32_t v = static_cast<uint32_t>(e - '0');
        if (s.size() < 2) return std::nullopt;
        for (size_t i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return std::nullopt;
          v = (v << 3) | static_cast<uint32_t>(s[i] - '0');
        }
        s.remove_prefix(2);
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero width space, which does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = decodeAt(s, begin);
    if (!d || !IsSpace(d->first)) break;
    begin += d->second;
  }
  size_t end = s.size();
  // The bound at begin ends the scan for text that was all white space; the result is then empty.
  while (end > begin) {
    size_t start = lastStart(s, end);
    auto d = decodeAt(s, start);
    // The decoded sequence must end exactly at end. In "a", space, stray 80, lastStart goes back
    // to the space, whose length of 1 does not reach end, so nothing is trimmed.
    if (!d || start + d->second != end || !IsSpace(d->first)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes of multi-byte sequences are all 0x80 or above, so changing A to Z leaves valid UTF-8
// valid.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at pos without moving it, and the loop below would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    // Neighbouring separators give an empty piece: "a,,b" splits into "a", "" and "b".
    pos = next + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos between fields and otherwise the offset where the current field began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto d = decodeAt(s, i);
    size_t len = d ? d->second : 1;
    bool space = d && IsSpace(d->first);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Puts the separator between parts only, so it undoes a Split with the same separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace orv::base
