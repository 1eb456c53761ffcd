/*
 * Validates JSON text in one forward scan and, from that same scan, writes a compact copy or cuts
 * the top-level object or array into raw pieces. Scanner does this for SplitJsonObject,
 * SplitJsonArray and AppendCompactJson; which of its output pointers are set decides what is
 * recorded. Its value() loop drives string(), number() and literal(), which share the cursor i_
 * and the message err_ and return false to end the scan. DecodeJsonString and RawJsonKind do not
 * validate, so they rely on text the scan has accepted.
 */
#include "json/raw_json.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes inside a string that need a closer look: the end quote, escapes, control characters, the
// HTML-sensitive characters and the first byte of U+2028/U+2029.
constexpr auto kStringSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  t[0xe2] = true;
  return t;
}();

// The first byte at or after i (up to n) that kStringSpecial marks; 16 bytes at a time where SSE2 is there.
size_t skipPlain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  // Vector form of the kStringSpecial test. Both have to mark the same bytes, or the result would
  // depend on whether a byte falls in a 16-byte block or in the tail.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xe2)),
                ctl = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    // The byte less-than of SSE2 is signed and would take 0x80 and above for control characters;
    // max(v, 0x1f) == 0x1f holds exactly for v up to 0x1f.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));  // bytes up to 0x1f
    // Bit k of the mask stands for byte i + k, so the trailing zeros give the first hit: mask
    // 0b101000 returns i + 3.
    if (int mask = _mm_movemask_epi8(m); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !kStringSpecial[p[i]]) ++i;
  return i;
}

// JSON allows just these four; std::isspace would also accept vertical tab and form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shows one byte for an error message; bytes outside printable ASCII come out in hex, such as
// '\xe2'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

// Expects four digits that already passed isHex, since the last branch takes anything else for A
// to F. "00e9" gives 0xe9.
uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (isDigit(c)) v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else v |= uint32_t(c - 'A' + 10);
  }
  return v;
}

// One pass over a JSON text that validates it, optionally writes its compact form, and optionally
// records the members of a top-level object. Containers are tracked on an explicit stack, so nesting
// costs heap, never call depth.
class Scanner {
 public:
  // With out and members both set, member values are recorded as offsets into *out (see valueSpans).
  Scanner(std::string_view s, std::string* out, std::vector<RawMember>* members,
          std::vector<std::string_view>* elements = nullptr)
      : s_(s), out_(out), members_(members), elements_(elements) {}

  // The compact member values as (offset, length) in *out, when both were given.
  const std::vector<std::pair<size_t, size_t>>& valueSpans() const { return spans_; }

  base::Result<> Run() {
    skipSpace();
    if (!value()) return fail();
    skipSpace();
    if (i_ < s_.size()) {
      err_ = "invalid character " + quoteChar(s_[i_]) + " after top-level value";
      return fail();
    }
    return {};
  }

  char first() const { return first_; }
  bool rareForms() const { return rareForms_; }

 private:
  base::Result<> fail() const { return std::unexpected(base::Error(err_, base::Code::kInvalid)); }

  bool eof() {
    err_ = "unexpected end of JSON input";
    return false;
  }
  // Quotes the byte at i_, so i_ has to be in range and on the offending byte.
  bool bad(std::string_view where) {
    err_ = "invalid character " + quoteChar(s_[i_]) + " " + std::string(where);
    return false;
  }
  void skipSpace() {
    size_t i = i_;
    while (i < s_.size() && isSpace(s_[i])) ++i;
    i_ = i;
  }
  void emit(char c) {
    if (out_) out_->push_back(c);
  }
  void emit(std::string_view v) {
    if (out_) out_->append(v);
  }

  // Scans one value with everything nested in it. kValue expects a value, kKey a member name and
  // its colon, kAfter a comma or closing bracket. For [1,{}] the states are kValue, kValue,
  // kAfter, kValue, kAfter, kAfter; the last finds the stack empty and returns.
  bool value() {
    enum class State { kValue, kKey, kAfter };
    State state = State::kValue;
    size_t valueStart = 0;
    first_ = i_ < s_.size() ? s_[i_] : '\0';
    for (;;) {
      switch (state) {
        case State::kValue: {
          skipSpace();
          if (i_ >= s_.size()) return eof();
          // Taken before any of the value is emitted or consumed. Nested values do not overwrite
          // it, because depthOne() is false while the stack is deeper.
          if (depthOne()) valueStart = out_ ? out_->size() : i_;
          char c = s_[i_];
          if (c == '{' || c == '[') {
            emit(c);
            ++i_;
            skipSpace();
            if (i_ >= s_.size()) return eof();
            char close = c == '{' ? '}' : ']';
            // An empty container has to be closed here: kKey insists on a quote and kValue refuses
            // a closing bracket. The same rule rejects [1,] because its comma leads back to
            // kValue.
            if (s_[i_] == close) {
              emit(close);
              ++i_;
              state = State::kAfter;
              break;
            }
            stack_.push_back(c);
            if (stack_.size() > kJsonMaxDepth) {
              err_ = "exceeded max depth";
              return false;
            }
            state = c == '{' ? State::kKey : State::kValue;
            break;
          }
          if (c == '"') {
            if (!string()) return false;
          } else if (c == '-' || isDigit(c)) {
            if (!number()) return false;
          } else if (c == 't') {
            if (!literal("true")) return false;
          } else if (c == 'f') {
            if (!literal("false")) return false;
          } else if (c == 'n') {
            if (!literal("null")) return false;
          } else {
            return bad("looking for beginning of value");
          }
          state = State::kAfter;
          break;
        }
        case State::kKey: {
          skipSpace();
          if (i_ >= s_.size()) return eof();
          if (s_[i_] != '"') return bad("looking for beginning of object key string");
          size_t keyStart = i_;
          if (!string()) return false;
          // Decoded only after string() has accepted the token, as DecodeJsonString needs. Value
          // stays empty until kAfter or, with out_ set, until SplitJsonObject fills it.
          if (members_ && stack_.size() == 1)
            members_->push_back({DecodeJsonString(s_.substr(keyStart, i_ - keyStart)), {}});
          skipSpace();
          if (i_ >= s_.size()) return eof();
          if (s_[i_] != ':') return bad("after object key");
          emit(':');
          ++i_;
          state = State::kValue;
          break;
        }
        case State::kAfter: {
          if (stack_.empty()) return true;
          // A top-level member or element has just ended. Recording it before skipSpace keeps
          // trailing space out of the raw piece. With out_ set, {"a": [1, 2]} is written as
          // {"a":[1,2]} and gives the span (5, 5).
          if (depthOne()) {
            if (out_) spans_.emplace_back(valueStart, out_->size() - valueStart);
            else if (stack_[0] == '{') members_->back().Value = s_.substr(valueStart, i_ - valueStart);
            else elements_->push_back(s_.substr(valueStart, i_ - valueStart));
          }
          skipSpace();
          if (i_ >= s_.size()) return eof();
          char c = s_[i_];
          bool object = stack_.back() == '{';
          if (c == ',') {
            emit(',');
            ++i_;
            state = object ? State::kKey : State::kValue;
          } else if (c == (object ? '}' : ']')) {
            emit(c);
            ++i_;
            // The state stays kAfter, because the closed container is itself a value that has just
            // ended.
            stack_.pop_back();
          } else {
            return bad(object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
  }

  // Whether the value being scanned is a member or element of the top-level container being recorded.
  bool depthOne() const {
    return stack_.size() == 1 && (stack_[0] == '{' ? members_ != nullptr : elements_ != nullptr);
  }

  bool string() {
    size_t runStart = i_;  // bytes copied verbatim since here
    ++i_;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    for (;;) {
      i_ = skipPlain(p, i_, n);
      if (i_ >= n) return eof();
      auto c = p[i_];
      if (c == '"') {
        ++i_;
        emit(s_.substr(runStart, i_ - runStart));
        return true;
      }
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return eof();
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size()) return eof();
            if (!isHex(s_[i_ + k])) {
              i_ += k;
              return bad("in \\u hexadecimal character escape");
            }
          }
          char hi = s_[i_ + 1], next = s_[i_ + 2];
          if ((hi == 'd' || hi == 'D') && std::string_view("89abAB").find(next) != std::string_view::npos)
            rareForms_ = true;
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return bad("in string escape code");
        ++i_;
        continue;
      }
      if (!out_) {
        ++i_;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        emit(s_.substr(runStart, i_ - runStart));
        emit("\\u00");
        emit(kHex[c >> 4]);
        emit(kHex[c & 0xf]);
        runStart = ++i_;
        continue;
      }
      // 0xa8 and 0xa9 differ only in the lowest bit, so masking it covers both U+2028 (E2 80 A8)
      // and U+2029 (E2 80 A9). Other characters that start with 0xe2, such as the euro sign (E2 82
      // AC), stay in the run.
      if (c == 0xe2 && i_ + 2 < s_.size() && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(s_[i_ + 2]) & ~1u) == 0xa8) {
        emit(s_.substr(runStart, i_ - runStart));
        emit(static_cast<unsigned char>(s_[i_ + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
        i_ += 3;
        runStart = i_;
        continue;
      }
      ++i_;
    }
  }

  bool number() {
    size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return bad("in numeric literal");
    }
    // A leading 0 ends the integer part, so the 1 in 01 is left over and the caller rejects it.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return bad("after decimal point in numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return bad("in exponent of numeric literal");
      size_t digits = i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      // Digits count as written, leading zeros too: 1e1234567890 has ten and sets the flag,
      // 1e999999999 has nine and does not.
      if (i_ - digits > 9) rareForms_ = true;
    }
    emit(s_.substr(start, i_ - start));
    return true;
  }

  bool literal(std::string_view word) {
    // i_ moves along with k, so a mismatch is reported at the right byte: nulx names 'x' and
    // expects 'l'.
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != word[k])
        return bad(fmt::format("in literal {} (expecting {})", word, quoteChar(word[k])));
    }
    emit(word);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string* out_;
  std::vector<RawMember>* members_;
  std::vector<std::string_view>* elements_;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<char> stack_;
  std::string err_;
  char first_ = '\0';
  bool rareForms_ = false;
};

}  // namespace

// The returned values view text, or *compact when given, so that buffer must stay unchanged while
// they are used. text must not view *compact, which is cleared before the scan. After a failed
// scan *compact may hold partial output, and *rareForms is not written.
base::Result<std::vector<RawMember>> SplitJsonObject(std::string_view text, std::string* compact,
                                                     bool* rareForms) {
  std::vector<RawMember> members;
  members.reserve(16);  // an alert has about ten members
  if (compact) {
    compact->clear();
    compact->reserve(text.size());
  }
  Scanner scanner(text, compact, &members);
  if (auto r = scanner.Run(); !r) return std::unexpected(r.error());
  if (rareForms) *rareForms = scanner.rareForms();
  if (compact) {
    const auto& spans = scanner.valueSpans();
    // Views can be made only now: escapes may outgrow the reserved size (< turns from one byte
    // into six) and move the buffer during the scan. Members and spans pair up by index because
    // each key is followed by exactly one value.
    for (size_t i = 0; i < members.size(); ++i)
      members[i].Value = std::string_view(*compact).substr(spans[i].first, spans[i].second);
  }
  char first = scanner.first();
  if (first == 'n') return std::vector<RawMember>{};
  if (first != '{')
    return base::Fail(base::Error(
        fmt::format("cannot unmarshal {} into an object", RawJsonKind(std::string_view(&first, 1))),
        base::Code::kInvalid));
  return members;
}

base::Result<std::vector<std::string_view>> SplitJsonArray(std::string_view text) {
  std::vector<std::string_view> elements;
  elements.reserve(8);
  Scanner scanner(text, nullptr, nullptr, &elements);
  if (auto r = scanner.Run(); !r) return std::unexpected(r.error());
  char first = scanner.first();
  if (first == 'n') return std::vector<std::string_view>{};
  if (first != '[')
    return base::Fail(base::Error(
        fmt::format("cannot unmarshal {} into a list", RawJsonKind(std::string_view(&first, 1))),
        base::Code::kInvalid));
  return elements;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out;
  AppendList(out, items);
  return out;
}

// Items go in without quotes or escapes, so an item with a space in it looks like two. An empty
// list gives [].
void AppendList(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
}

// out may reallocate during the scan, so text must not view it.
base::Result<> AppendCompactJson(std::string& out, std::string_view text) {
  size_t mark = out.size();
  Scanner scanner(text, &out, nullptr);
  if (auto r = scanner.Run(); !r) {
    out.resize(mark);
    return r;
  }
  return {};
}

// Leading space is not skipped. The default branch is right for valid values only, where what
// remains starts with a minus sign or a digit.
std::string_view RawJsonKind(std::string_view value) {
  if (value.empty()) return "null";
  switch (value.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string DecodeJsonString(std::string_view token) {
  // The quotes are cut off unchecked, and the escape branch below reads ahead on the promise that
  // each escape is complete.
  std::string_view in = token.substr(1, token.size() - 2);
  bool plain = true;
  for (char c : in)
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  if (plain) return std::string(in);

  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '\\') {
      char e = in[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t r = hex4(in.substr(i));
          i += 4;
          if (r >= 0xd800 && r < 0xe000) {
            // A surrogate counts only as the first half of a pair; the second escape stays for the
            // next round when the pair is not valid.
            if (r < 0xdc00 && i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u') {
              uint32_t r2 = hex4(in.substr(i + 2));
              if (r2 >= 0xdc00 && r2 < 0xe000) {
                i += 6;
                base::AppendRune(out, 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00));
                break;
              }
            }
            r = base::kReplacementChar;
          }
          base::AppendRune(out, r);
          break;
        }
        default: out.push_back(e); break;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    char32_t r = 0;
    int w = base::DecodeRune(in, i, r);
    // Replaces a single byte and resumes at the very next one, so valid text after it is kept.
    if (w == 0) {
      base::AppendRune(out, base::kReplacementChar);
      ++i;
    } else {
      out.append(in.substr(i, w));
      i += w;
    }
  }
  return out;
}

// Only name is folded, so an upper-case letter in want would never match.
bool NameEqualFold(std::string_view name, std::string_view want) {
  size_t i = 0, j = 0;
  while (i < name.size() && j < want.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      if (lower != want[j]) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t r = 0;
    int w = base::DecodeRune(name, i, r);
    if (w == 0) return false;
    if (!((r == 0x017f && want[j] == 's') || (r == 0x212a && want[j] == 'k'))) return false;
    // U+017F takes two bytes and U+212A three, yet each matches one letter, so the two indexes
    // drift apart and the lengths cannot be compared up front.
    i += w;
    ++j;
  }
  return i == name.size() && j == want.size();
}

}  // namespace orv::json
