/*
 * Turns JSON text or a descriptor's stream into documents that own their memory, writes values
 * back as text, and copies object members into typed variables. Parsing runs through Boost.JSON's
 * stream parser, and its failures and exceptions come back as error results. The compact and the
 * indented writer share one tree walk that keeps its own stack of open containers, and both send
 * strings and doubles through the same append functions. The chained decoder remembers the first
 * mismatch and goes on with the remaining fields, so its outcome is known only from the Finish
 * call at the end of the chain.
 */
#include "base/json.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

namespace orv::base {
namespace json = boost::json;

namespace {

json::parse_options parseOptions() {
  json::parse_options o;
  // Input nested deeper than this fails to parse.
  o.max_depth = kJsonMaxDepth;
  // Syft and Falco are written in a language whose JSON reader accepts invalid UTF-8; we keep the
  // bytes and the writers turn them into U+FFFD.
  o.allow_invalid_utf8 = true;
  return o;
}

Error parseError(const json::error_code& ec) {
  if (ec == json::error::incomplete)
    return Error("invalid JSON: unexpected end of JSON input", Code::kInvalid);
  return Error("invalid JSON: " + ec.message(), Code::kInvalid);
}

// Parses text held in memory. With firstOnly the parser stops after the first complete value and
// ignores what follows, so "{} x" succeeds; without it anything but whitespace after the value is
// an error.
Result<JsonDocument> parseText(std::string_view text, bool firstOnly) {
  JsonDocument doc;
  json::stream_parser p(json::storage_ptr(), parseOptions());
  // The parser's scratch memory comes from the default resource, but the value it builds goes into
  // the document's storage, so the tree lives as long as the document that is returned.
  p.reset(doc.Storage());
  json::error_code ec;
  if (firstOnly) {
    p.write_some(text.data(), text.size(), ec);
  } else {
    p.write(text.data(), text.size(), ec);
  }
  // A top-level number such as 12 might go on, so the parser is not done until finish says that
  // the input is over. Empty or cut-off text also gets here and fails as incomplete.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Fail(parseError(ec));
  doc.Root() = p.release();
  return doc;
}

// ---- string escaping ----

// 0: copied as is; 1: ASCII that must be escaped; 2: first byte of a multi-byte sequence (or invalid).
constexpr std::array<unsigned char, 256> kByteClass = [] {
  // Bytes not set below stay 0, which includes DEL (0x7F): it is copied unescaped.
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Length of the valid UTF-8 sequence at p, or 0 when it is not valid (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  std::size_t avail = static_cast<std::size_t>(end - p);
  unsigned char c = p[0];
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which fits in two
    // bytes.
    if (c == 0xE0) lo = 0xA0;
    // After 0xED a second byte above 0x9F would give U+D800 to U+DFFF, the surrogates.
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The same two limits for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 may
    // go only to 0x8F to stay within U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF cannot start a sequence.
  return 0;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// ---- numbers ----

void appendInt(std::string& out, std::int64_t i) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

// With asDoubles, integers take the same path as doubles and lose digits beyond 2^53:
// 9007199254740993 is written as 9007199254740992. Only a NaN or infinite double can make this
// fail.
Result<> appendScalar(std::string& out, const json::value& v, bool asDoubles) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); return {};
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return {};
    case json::kind::int64:
      if (asDoubles) return AppendJsonDouble(out, static_cast<double>(v.get_int64()));
      appendInt(out, v.get_int64());
      return {};
    case json::kind::uint64:
      if (asDoubles) return AppendJsonDouble(out, static_cast<double>(v.get_uint64()));
      appendUint(out, v.get_uint64());
      return {};
    case json::kind::double_: return AppendJsonDouble(out, v.get_double());
    case json::kind::string: AppendJsonString(out, v.get_string()); return {};
    default: return {};  // containers are handled by the tree walk
  }
}

// ---- the tree walk shared by both writers ----

struct Frame {
  const json::value* container;
  std::size_t next;
  std::size_t count;
  std::size_t base;  // start of this object's sorted members in the shared member list
};

bool keyLess(const json::key_value_pair* a, const json::key_value_pair* b) {
  return a->key() < b->key();  // char_traits<char> compares as unsigned char: byte order
}

// Walks the tree without recursion, so deep nesting uses heap memory instead of call stack. Each
// round of the loop either closes the top container or writes one child; a child that is itself a
// non-empty container becomes the new top. When a value cannot be written the walk stops, and out
// keeps the text appended so far.
template <bool kIndent, bool kSorted>
Result<> writeTree(std::string& out, const json::value& root, bool asDoubles) {
  std::vector<Frame> stack;
  std::vector<const json::key_value_pair*> members;  // sorted members of every open object, stacked

  auto newline = [&out](std::size_t depth) {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };

  // Writes a scalar or an empty container, or opens a container and pushes its frame.
  auto begin = [&](const json::value& v) -> Result<> {
    if (v.is_array()) {
      const json::array& a = v.get_array();
      if (a.empty()) {
        out.append("[]");
        return {};
      }
      out.push_back('[');
      stack.push_back(Frame{&v, 0, a.size(), 0});
      return {};
    }
    if (v.is_object()) {
      const json::object& o = v.get_object();
      if (o.empty()) {
        out.append("{}");
        return {};
      }
      out.push_back('{');
      // A nested object puts its members after those of its still open parents. If the root has 3
      // members, an object inside it starts at base 3, and the root's entries 0 to 2 stay in place
      // until the walk returns to them.
      std::size_t base = members.size();
      if constexpr (kSorted) {
        for (const json::key_value_pair& kv : o) members.push_back(&kv);
        // Only the new object's own range is sorted; the parents are partly written and their
        // order must hold.
        if (o.size() > 1) std::sort(members.begin() + static_cast<std::ptrdiff_t>(base), members.end(), keyLess);
      }
      stack.push_back(Frame{&v, 0, o.size(), base});
      return {};
    }
    return appendScalar(out, v, asDoubles);
  };

  if (auto r = begin(root); !r) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool isObject = f.container->is_object();
    if (f.next == f.count) {
      if constexpr (kSorted) {
        // Drops the finished object's members so that the list ends with those of the enclosing
        // object again.
        if (isObject) members.resize(f.base);
      }
      stack.pop_back();
      // The frame is popped first, so the closing bracket lines up with the line that opened the
      // container, one level left of the children.
      if constexpr (kIndent) newline(stack.size());
      out.push_back(isObject ? '}' : ']');
      continue;
    }
    if (f.next > 0) out.push_back(',');
    if constexpr (kIndent) newline(stack.size());
    const json::value* child;
    if (isObject) {
      const json::key_value_pair* kv;
      if constexpr (kSorted) {
        kv = members[f.base + f.next];
      } else {
        // Without sorting, members come out in the order in which the object stores them.
        kv = f.container->get_object().begin() + f.next;
      }
      AppendJsonString(out, kv->key());
      out.push_back(':');
      if constexpr (kIndent) out.push_back(' ');
      child = &kv->value();
    } else {
      child = &f.container->get_array()[f.next];
    }
    ++f.next;  // f may dangle once begin() pushes
    if (auto r = begin(*child); !r) return r;
  }
  return {};
}

// Integers and doubles are all reported as "number", as JSON itself has a single number type.
std::string_view typeNameFor(json::kind k) {
  switch (k) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    default: return "number";
  }
}

// Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97). Other bytes must match exactly, so
// accented letters in different case do not compare equal.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Reads, for example, "json: cannot unmarshal string into field port of type int".
Error typeError(const json::value& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v), field, want),
               Code::kInvalid);
}

// The member to decode: nullptr when absent (and, unless nullCounts, when null).
const json::value* memberFor(const json::object& obj, std::string_view name, bool nullCounts) {
  const json::value* v = FindMember(obj, name);
  if (v == nullptr || (v->is_null() && !nullCounts)) return nullptr;
  return v;
}

// An absent or null member is no error and leaves out as it was, so a default set beforehand
// survives. A value of another kind fails and leaves out alone too. The bool, integer and double
// decoders follow the same rule.
Result<> decodeString(const json::object& obj, std::string_view name, std::string_view field, std::string& out) {
  const json::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(typeError(*v, field, "string"));
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Result<> decodeBool(const json::object& obj, std::string_view name, std::string_view field, bool& out) {
  const json::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  if (!v->is_bool()) return Fail(typeError(*v, field, "bool"));
  out = v->get_bool();
  return {};
}

// The parser stores a whole number as int64, as uint64 when it is above the int64 range, and as a
// double when it is too large for both. For an int target 3000000000 arrives as int64, exceeds
// 2147483647 and falls through to the error at the end.
template <class Int>
Result<> decodeInt(const json::object& obj, std::string_view name, std::string_view field, Int& out,
                   std::string_view typeName) {
  const json::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  // Only integer syntax decodes into an integer: 1.0 and 1e2 are refused, as are values out of range.
  if (v->is_int64()) {
    std::int64_t i = v->get_int64();
    if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(i);
      return {};
    }
  } else if (v->is_uint64()) {
    std::uint64_t u = v->get_uint64();
    // The maximum is not negative, so casting it to unsigned keeps its value and the comparison
    // has no signed operand.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(u);
      return {};
    }
  }
  return Fail(typeError(*v, field, typeName));
}

// Integers are accepted as well; those too large for an exact double are rounded.
Result<> decodeDouble(const json::object& obj, std::string_view name, std::string_view field, double& out) {
  const json::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(typeError(*v, field, "float64"));
  out = v->to_number<double>();
  return {};
}

Result<> decodeStringList(const json::object& obj, std::string_view name, std::string_view field,
                          std::optional<std::vector<std::string>>& out) {
  // Here null is told apart from absent: null clears the list, while an absent member leaves it
  // alone.
  const json::value* v = memberFor(obj, name, true);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return Fail(typeError(*v, field, "[]string"));
  // Filled on the side, so an element of the wrong kind leaves the caller's list unchanged.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    // A null element becomes an empty string, which keeps the positions of the others.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.get_string().data(), e.get_string().size());
    } else {
      return Fail(typeError(e, field, "string"));
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace

// The root allocates from the document's own monotonic resource, which gives its memory back only
// when it is destroyed. Replacing parts of a document therefore does not shrink it.
JsonDocument::JsonDocument()
    : resource_(std::make_unique<json::monotonic_resource>()), root_(json::storage_ptr(resource_.get())) {}

// Accepts exactly one value. Exceptions, such as a failed allocation, are turned into the same
// kind of error as bad syntax.
Result<JsonDocument> ParseJson(std::string_view text) {
  try {
    return parseText(text, false);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what(), Code::kInvalid));
  }
}

Result<JsonDocument> ParseFirstJson(std::string_view text) {
  try {
    return parseText(text, true);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what(), Code::kInvalid));
  }
}

// Reads blocks of up to 1 MiB until the first value is complete. A block may reach past that value
// and the surplus is discarded, so the descriptor cannot be used afterwards to read a second value
// reliably. The descriptor is left open.
Result<JsonDocument> ReadFirstJson(int fd) {
  try {
    JsonDocument doc;
    json::stream_parser p(json::storage_ptr(), parseOptions());
    p.reset(doc.Storage());
    std::vector<char> buf(1 << 20);
    json::error_code ec;
    while (!p.done()) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        // A signal interrupted the read before any data came, so it is tried again.
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("read", errno));
      }
      // End of input completes a pending top-level number, but is an error for an empty stream or
      // an unclosed value.
      if (n == 0) {
        p.finish(ec);
        if (ec) return Fail(parseError(ec));
        break;
      }
      p.write_some(buf.data(), static_cast<std::size_t>(n), ec);
      if (ec) return Fail(parseError(ec));
    }
    doc.Root() = p.release();
    return doc;
  } catch (const std::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what(), Code::kInvalid));
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    unsigned char cls = kByteClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    std::size_t n = 1;
    if (cls == 2) {
      n = utf8Length(p, end);
      // U+2028 and U+2029, encoded as E2 80 A8 and E2 80 A9, are valid UTF-8 but are still
      // escaped; older JavaScript takes them for line ends inside string literals.
      bool separator = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (n == 0) {
        out.append("\\ufffd");
        // Only one byte is skipped, and the next one is judged afresh. A three-byte sequence cut
        // after two bytes thus gives two replacement characters.
        n = 1;
      } else {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      }
    } else {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      appendAsciiEscape(out, *p);
    }
    p += n;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.push_back('"');
}

// Writes the shortest digits that read back as d, in plain form from 1e-6 up to but not including
// 1e21 and with an exponent outside that range. NaN and the infinities have no JSON form and fail
// before anything is appended.
Result<> AppendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return Fail(Error(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")),
                      Code::kInvalid));
  }
  // to_chars in scientific form gives the shortest digits that read back as d; lay them out ourselves,
  // since the plain form pads with zeros where to_chars would print the exact binary value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  // For 1234.5 the text is 1.2345e+03, which gives the digits 12345, n = 5 and exp = 3.
  std::size_t ePos = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits[n++] = c;
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  bool expNegative = expText.front() == '-';
  // from_chars does not accept a plus sign, so the sign is skipped here and applied by hand.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);
  if (expNegative) exp = -exp;

  if (negative) out.push_back('-');
  double a = std::fabs(d);
  // Zero is below 1e-6 too but must stay in plain form; it comes out as 0, or -0 when negative.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(expNegative ? '-' : '+');
    char eb[8];
    // Printing the parsed number drops the padding of to_chars: 1e-07 becomes 1e-7.
    auto er = std::to_chars(eb, eb + sizeof eb, expNegative ? -exp : exp);
    out.append(eb, er.ptr);
    return {};
  }
  if (exp >= 0) {
    // Number of digits before the decimal point. For 1234.5 it is 4, so the fifth digit follows
    // the point; 1500 has the digits 15 and is filled up with two zeros.
    auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (n <= intDigits) {
      out.append(digits, n);
      out.append(intDigits - n, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, n - intDigits);
    }
  } else {
    out.append("0.");
    // For 0.00125 the digits are 125 and exp is -3, so two zeros come between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
  return {};
}

Result<std::string> WriteCompactSorted(const json::value& v, const JsonWriteOptions& opts) {
  std::string out;
  if (auto r = AppendCompactSorted(out, v, opts); !r) return Fail(r.error());
  return out;
}

// Appends after what out already holds. On failure the partial output stays there, so the caller
// must discard or truncate it.
Result<> AppendCompactSorted(std::string& out, const json::value& v, const JsonWriteOptions& opts) {
  try {
    return writeTree<false, true>(out, v, opts.NumbersAsDoubles);
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory");
  }
}

// Indents by two spaces per level, keeps the stored member order and adds no final newline.
Result<std::string> WriteIndented(const json::value& v, const JsonWriteOptions& opts) {
  std::string out;
  try {
    if (auto r = writeTree<true, false>(out, v, opts.NumbersAsDoubles); !r) return Fail(r.error());
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory");
  }
  return out;
}

// The scan does not stop at the first match, so among keys that differ only in ASCII case the last
// one wins: {"Name":1,"name":2} gives 2 for either spelling. An exact match gets no preference.
const json::value* FindMember(const json::object& obj, std::string_view name) {
  const json::value* found = nullptr;
  for (const json::key_value_pair& kv : obj)
    if (equalFoldAscii(kv.key(), name)) found = &kv.value();
  return found;
}

std::string_view JsonKindName(const json::value& v) { return typeNameFor(v.kind()); }

// This and the decoders below pass the name twice, as the key to look up and as the field named in
// errors.
Result<> DecodeString(const json::object& obj, std::string_view name, std::string& out) {
  return decodeString(obj, name, name, out);
}
Result<> DecodeBool(const json::object& obj, std::string_view name, bool& out) {
  return decodeBool(obj, name, name, out);
}
Result<> DecodeInt(const json::object& obj, std::string_view name, std::int64_t& out) {
  return decodeInt(obj, name, name, out, "int64");
}
Result<> DecodeInt(const json::object& obj, std::string_view name, int& out) {
  return decodeInt(obj, name, name, out, "int");
}
Result<> DecodeDouble(const json::object& obj, std::string_view name, double& out) {
  return decodeDouble(obj, name, name, out);
}
Result<> DecodeStringList(const json::object& obj, std::string_view name,
                          std::optional<std::vector<std::string>>& out) {
  return decodeStringList(obj, name, name, out);
}

// A null value sets neither the object nor an error: the field calls then do nothing and Finish
// succeeds. Other non-objects are recorded as an error at once. The decoder points into v, which
// must outlive it.
JsonObjectDecoder::JsonObjectDecoder(const json::value& v, std::string_view what) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into {}", JsonKindName(v), what), Code::kInvalid);
  }
}

// Later errors are dropped in favour of the first, yet the later fields are still decoded.
JsonObjectDecoder& JsonObjectDecoder::keep(Result<> r) {
  if (!r && !err_) err_ = r.error();
  return *this;
}

JsonObjectDecoder& JsonObjectDecoder::String(std::string_view name, std::string& out) {
  return obj_ ? keep(decodeString(*obj_, name, name, out)) : *this;
}
JsonObjectDecoder& JsonObjectDecoder::Bool(std::string_view name, bool& out) {
  return obj_ ? keep(decodeBool(*obj_, name, name, out)) : *this;
}
JsonObjectDecoder& JsonObjectDecoder::Int(std::string_view name, std::int64_t& out) {
  return obj_ ? keep(decodeInt(*obj_, name, name, out, "int64")) : *this;
}
JsonObjectDecoder& JsonObjectDecoder::Int(std::string_view name, int& out) {
  return obj_ ? keep(decodeInt(*obj_, name, name, out, "int")) : *this;
}
JsonObjectDecoder& JsonObjectDecoder::Double(std::string_view name, double& out) {
  return obj_ ? keep(decodeDouble(*obj_, name, name, out)) : *this;
}
JsonObjectDecoder& JsonObjectDecoder::StringList(std::string_view name,
                                                 std::optional<std::vector<std::string>>& out) {
  return obj_ ? keep(decodeStringList(*obj_, name, name, out)) : *this;
}

// Null looks the same as absent here, and no error is recorded. The result points into the decoded
// value.
const json::value* JsonObjectDecoder::Raw(std::string_view name) const {
  return obj_ ? memberFor(*obj_, name, false) : nullptr;
}

// Fields decoded before or after the failing one have already been stored, so on an error the
// targets may be partly filled.
Result<> JsonObjectDecoder::Finish() const {
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace orv::base
