/*
 * Parses JSON text into a Boost.JSON tree owned by a JsonDocument, writes trees back as compact
 * sorted or indented text, and decodes object members into typed variables. Parsing feeds Boost's
 * event parser, whose handler stacks finished values in the document's arena, so a tree is valid
 * only as long as its document. Both writers run one tree walk, templated on indentation and
 * sorting, and send strings and doubles through the same escaper and number layout that
 * AppendJsonString and AppendJsonDouble offer for plain strings. The decoders, free functions or
 * the chained JsonObjectDecoder, leave a target alone when its member is absent and report a
 * mismatch as an error value.
 */
#include "json/json.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "json/json_out.h"
#include "base/strings.h"

namespace orv::json {
namespace bjson = boost::json;

namespace {

bjson::parse_options parseOptions() {
  bjson::parse_options o;
  // Nesting beyond this stops the parse with error::too_deep, which TreeParser::Err words on its
  // own.
  o.max_depth = kJsonMaxDepth;
  // Syft and Falco are written in a language whose JSON reader accepts invalid UTF-8; we keep the
  // bytes and the writers turn them into U+FFFD.
  o.allow_invalid_utf8 = true;
  return o;
}

// Builds the tree like Boost's own parser, and refuses numbers beyond double range (1e999), which a
// reader that keeps numbers as doubles cannot represent and no writer could print back.
struct TreeHandler {
  // basic_parser reads these four limits from its handler and stops with an error when one is
  // exceeded, so no container is asked to hold more than it can.
  static constexpr std::size_t max_object_size = bjson::object::max_size();
  static constexpr std::size_t max_array_size = bjson::array::max_size();
  static constexpr std::size_t max_key_size = bjson::string::max_size();
  static constexpr std::size_t max_string_size = bjson::string::max_size();

  // Finished values wait here until their container closes. For [1,2] two numbers are pushed, then
  // push_array(2) replaces both by one array; push_object(n) does the same with n key and value
  // pairs.
  bjson::value_stack st;
  // Lets Err() tell a number refused by on_double from other parse errors.
  bool outOfRange = false;
  std::string number;  // the text of the number being read, when it arrives in parts

  bool on_document_begin(bjson::error_code&) { return true; }
  bool on_document_end(bjson::error_code&) { return true; }
  bool on_object_begin(bjson::error_code&) { return true; }
  bool on_object_end(std::size_t n, bjson::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bjson::error_code&) { return true; }
  bool on_array_end(std::size_t n, bjson::error_code&) {
    st.push_array(n);
    return true;
  }
  // Text that reaches the handler in pieces is gathered by push_chars; the closing push_key or
  // push_string adds the last piece and makes one string of them all.
  bool on_key_part(bjson::string_view s, std::size_t, bjson::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bjson::string_view s, std::size_t, bjson::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bjson::string_view s, std::size_t, bjson::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bjson::string_view s, std::size_t, bjson::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bjson::string_view s, bjson::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The parser has already computed the integer. Text gathered by on_number_part is only dropped,
  // or it would lead into the next number that is read again in on_double.
  bool on_int64(std::int64_t i, bjson::string_view, bjson::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bjson::string_view, bjson::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bjson::string_view rest, bjson::error_code& ec) {
    // Boost 1.81 does not always round long numbers correctly (a 56-digit integer can come out one unit
    // in the last place off), so read the text again with the correctly rounding from_chars. Underflow
    // keeps Boost's value (0 or a subnormal); overflow is refused below.
    number.append(rest.data(), rest.size());
    double exact = 0;
    // from_chars leaves exact untouched when the value is out of range, so it replaces d only on
    // success and with the whole text consumed. Copied without that test, 1e999 would become 0 and
    // pass the finite check below.
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
    number.clear();
    if (!std::isfinite(d)) {
      // Returning false stops the parser, and ec has to be set with it because Failed() looks only
      // at the error code.
      outOfRange = true;
      ec = bjson::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bjson::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bjson::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bjson::string_view, bjson::error_code&) { return true; }
  bool on_comment(bjson::string_view, bjson::error_code&) { return true; }
};

// Ties one parser to one document: values are built in doc.Storage(), so the document must outlive
// them. Call Write first, then check Failed, and call Release only once a complete value has been
// read.
class TreeParser {
 public:
  explicit TreeParser(JsonDocument& doc) : p_(parseOptions()) { p_.handler().st.reset(doc.Storage()); }

  // Feeds more input; false once the first value is complete or on an error. Gives the bytes used.
  std::size_t Write(const char* data, std::size_t size, bool more) {
    // With more set, the end of data only suspends the parser; without it, the end of data is the
    // end of the input and an unfinished value gives error::incomplete.
    return p_.write_some(more, data, size, ec_);
  }
  bool Done() const { return p_.done(); }
  bool Failed() const { return static_cast<bool>(ec_); }
  base::Error Err() const {
    // Asked first because ec_ is set as well in this case, and the last line would print Boost's
    // general text for it.
    if (p_.handler().outOfRange) return base::Error("invalid JSON: number out of range", base::Code::kInvalid);
    if (ec_ == bjson::error::incomplete) return base::Error("invalid JSON: unexpected end of JSON input", base::Code::kInvalid);
    if (ec_ == bjson::error::too_deep) return base::Error("invalid JSON: exceeded max depth", base::Code::kInvalid);
    return base::Error("invalid JSON: " + ec_.message(), base::Code::kInvalid);
  }
  bjson::value Release() { return p_.handler().st.release(); }

 private:
  bjson::basic_parser<TreeHandler> p_;
  bjson::error_code ec_;
};

// Serves both public parse functions. For the text "1 2", firstOnly gives 1 and ignores the rest,
// while otherwise the parser stops after 2 of 3 bytes and the leftover is refused as extra data.
base::Result<JsonDocument> parseText(std::string_view text, bool firstOnly) {
  JsonDocument doc;
  TreeParser p(doc);
  std::size_t used = p.Write(text.data(), text.size(), firstOnly);
  // A number at the very end, such as 12, could still grow while more input is possible. This
  // empty last write says that nothing follows, which completes the number or reports a value that
  // was cut off.
  if (!p.Failed() && firstOnly && !p.Done()) p.Write(nullptr, 0, false);
  if (p.Failed()) return base::Fail(p.Err());
  // The parser also takes white space behind the value, so bytes left over are further content.
  if (!firstOnly && used < text.size())
    return base::Fail(base::Error("invalid JSON: " + bjson::error_code(bjson::error::extra_data).message(), base::Code::kInvalid));
  doc.Root() = p.Release();
  return doc;
}

// ---- string escaping ----

// 0: copied as is; 1: ASCII that must be escaped; 2: first byte of a multi-byte sequence (or invalid).
constexpr std::array<unsigned char, 256> kByteClass = [] {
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
  // A sequence may be cut off by the end of the text, so each branch checks avail before it reads
  // a following byte.
  std::size_t avail = static_cast<std::size_t>(end - p);
  unsigned char c = p[0];
  // 0xC0 and 0xC1 could only begin overlong forms, so the two-byte range starts at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    // Only the second byte's range depends on the first. After E0 anything below A0 is overlong;
    // after ED anything above 9F is a surrogate, so ED A0 80 (U+D800) gives 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    // F0 needs at least 90, as less is overlong, and F4 at most 8F, which makes F4 8F BF BF
    // (U+10FFFF) the last valid sequence.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  // Reached by stray continuation bytes, C0, C1 and F5 to FF. ASCII would end here as well, so the
  // caller passes only bytes of class 2.
  return 0;
}

// Adapts a std::string to the output interface the escaper and number writer use.
struct StringOut {
  std::string& s;
  void Put(char c) { s.push_back(c); }
  void Append(const char* d, std::size_t n) { s.append(d, n); }
  void Append(std::string_view sv) { s.append(sv); }
};

template <class O>
void appendAsciiEscape(O& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.Append("\\\"", 2); return;
    case '\\': out.Append("\\\\", 2); return;
    case '\b': out.Append("\\b", 2); return;
    case '\f': out.Append("\\f", 2); return;
    case '\n': out.Append("\\n", 2); return;
    case '\r': out.Append("\\r", 2); return;
    case '\t': out.Append("\\t", 2); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.Append(buf, 6);
    }
  }
}

// True when one of the eight bytes needs more than a copy: a control character, ", \, <, >, & or a
// byte above 0x7f.
inline bool wordNeedsEscape(std::uint64_t w) {
  // Multiplying k01 by a byte value repeats it in all eight bytes, so one subtraction or XOR works
  // on the whole word.
  constexpr std::uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  // A zero byte minus 1 becomes 0xff, and its top bit survives the masks. The borrow can wrongly
  // flag a byte above it, but only when a real zero lies below, so the answer to "is there one"
  // stays exact.
  auto hasZero = [](std::uint64_t v) { return (v - k01) & ~v & k80; };
  auto hasByte = [&](unsigned char c) { return hasZero(w ^ (k01 * c)); };
  // The same trick with 0x20: 0x1f minus 0x20 wraps to 0xff and is flagged, 0x20 gives 0 and is
  // not. Bytes from 0x80 up are masked out here and caught by w & k80.
  std::uint64_t below20 = (w - k01 * 0x20) & ~w & k80;
  return ((w & k80) | below20 | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&')) != 0;
}

// Copies in runs: run marks the first byte not yet written and p the byte being examined. The run
// is appended only when an escape interrupts it, so text with nothing to escape goes out in a
// single Append.
template <class O>
void escapeTo(O& out, std::string_view s) {
  out.Put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      // p can have any alignment, hence memcpy instead of a direct load. Byte order does not
      // matter, since the test only asks whether some byte matches.
      std::memcpy(&w, p, 8);
      if (!wordNeedsEscape(w)) {
        p += 8;
        continue;
      }
    }
    unsigned char cls = kByteClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    std::size_t n = 1;
    if (cls == 2) {
      n = utf8Length(p, end);
      // U+2028 and U+2029 are valid in JSON strings, but JavaScript treats them as line
      // terminators, so they are escaped although their UTF-8 is valid.
      bool separator = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      out.Append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (n == 0) {
        out.Append("\\ufffd", 6);
        n = 1;
      } else {
        out.Append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      }
    } else {
      out.Append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      appendAsciiEscape(out, *p);
    }
    p += n;
    run = p;
  }
  // The rest after the last escape, or the whole string when there was none.
  out.Append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.Put('"');
}

// ---- numbers ----

template <class O>
base::Result<> doubleTo(O& out, double d) {
  // JSON has no notation for NaN or infinity. Failing before the first Put means no part of a
  // number is written.
  if (!std::isfinite(d)) {
    return base::Fail(base::Error(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")),
                      base::Code::kInvalid));
  }
  // Integral values well inside the plain range print as integers; this is the common case and the
  // general path below gives the same text.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char ib[24];
    auto ir = std::to_chars(ib, ib + sizeof ib, static_cast<std::int64_t>(d));
    // The cast turns -0.0 into plain 0, so its sign is written here; other negative values carry
    // theirs in ib.
    if (d == 0 && std::signbit(d)) out.Put('-');
    out.Append(ib, static_cast<std::size_t>(ir.ptr - ib));
    return {};
  }
  // to_chars in scientific form gives the shortest digits that read back as d; lay them out ourselves,
  // since the plain form pads with zeros where to_chars would print the exact binary value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  // Scientific output always has an exponent with a sign, as in 1.5e-07, so the search succeeds
  // and the text after the e starts with + or -.
  std::size_t ePos = sci.find('e');
  // The shortest form of a double that reads back exactly has at most 17 digits, so they fit.
  char digits[32];
  std::size_t n = 0;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits[n++] = c;
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  bool expNegative = expText.front() == '-';
  // from_chars accepts no leading +, so the sign is read separately and parsing starts one
  // character later.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);

  if (negative) out.Put('-');
  double a = std::fabs(d);
  // Very small and very large values keep an exponent, without the zero padding of to_chars:
  // 1.5e-07 has the digits 15 and exponent 7, and comes out as 1.5e-7.
  if (a < 1e-6 || a >= 1e21) {
    out.Put(digits[0]);
    if (n > 1) {
      out.Put('.');
      out.Append(digits + 1, n - 1);
    }
    out.Put('e');
    out.Put(expNegative ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp);
    out.Append(eb, static_cast<std::size_t>(er.ptr - eb));
    return {};
  }
  if (expNegative) exp = -exp;
  // exp is the place of the leading digit, so the integer part has exp + 1 digits. 1e20 has one
  // digit and needs 21, so 20 zeros follow; 1234.5 has the digits 12345 and exp 3, so the point
  // goes after the fourth.
  if (exp >= 0) {
    auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (n <= intDigits) {
      out.Append(digits, n);
      for (std::size_t k = n; k < intDigits; ++k) out.Put('0');
    } else {
      out.Append(digits, intDigits);
      out.Put('.');
      out.Append(digits + intDigits, n - intDigits);
    }
  } else {
    // The first digit stands -exp places behind the point: 0.00012 has the digits 12 and exp -4,
    // so three zeros come before them.
    out.Append("0.", 2);
    for (int k = 0; k < -exp - 1; ++k) out.Put('0');
    out.Append(digits, n);
  }
  return {};
}

template <class O>
void intTo(O& out, std::int64_t i) {
  // The longest int64 and the longest uint64 both take 20 characters, so to_chars cannot run out
  // of room here or in uintTo.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.Append(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class O>
void uintTo(O& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.Append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// With asDoubles, integers print as a reader that keeps doubles would see them: 9007199254740993
// is rounded and comes out as 9007199254740992.
base::Result<> appendScalar(JsonOut& out, const bjson::value& v, bool asDoubles) {
  switch (v.kind()) {
    case bjson::kind::null: out.Append("null", 4); return {};
    case bjson::kind::bool_:
      if (v.get_bool()) {
        out.Append("true", 4);
      } else {
        out.Append("false", 5);
      }
      return {};
    case bjson::kind::int64:
      if (asDoubles) return doubleTo(out, static_cast<double>(v.get_int64()));
      intTo(out, v.get_int64());
      return {};
    case bjson::kind::uint64:
      if (asDoubles) return doubleTo(out, static_cast<double>(v.get_uint64()));
      uintTo(out, v.get_uint64());
      return {};
    case bjson::kind::double_: return doubleTo(out, v.get_double());
    case bjson::kind::string: escapeTo(out, v.get_string()); return {};
    default: return {};  // containers are handled by the tree walk
  }
}

// ---- the tree walk shared by both writers ----

struct Frame {
  // The walk keeps these frames in a vector instead of recursing, so deep nesting uses heap and
  // not the call stack.
  const bjson::value* container;
  std::size_t next;
  std::size_t count;
  std::size_t base;  // start of this object's sorted members in the shared member list
};

// Byte order. Member names are short and usually differ early, so an inline loop beats memcmp.
bool keyLess(const bjson::key_value_pair* a, const bjson::key_value_pair* b) {
  std::string_view x = a->key(), y = b->key();
  std::size_t n = std::min(x.size(), y.size());
  // char may be signed; the casts make bytes from 0x80 up sort after ASCII. When one name is the
  // beginning of the other, the shorter comes first.
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  return x.size() < y.size();
}

// Each turn of the loop either writes one child of the innermost open container or closes that
// container. An error from a scalar ends the walk at once, leaving the text so far in out.
template <bool kIndent, bool kSorted>
base::Result<> writeTree(JsonOut& out, const bjson::value& root, bool asDoubles) {
  std::vector<Frame> stack;
  std::vector<const bjson::key_value_pair*> members;  // sorted members of every open object, stacked

  auto newline = [&out](std::size_t depth) {
    out.Put('\n');
    out.Fill(' ', 2 * depth);
  };

  // Writes a scalar or an empty container, or opens a container and pushes its frame.
  auto begin = [&](const bjson::value& v) -> base::Result<> {
    if (v.is_array()) {
      const bjson::array& a = v.get_array();
      if (a.empty()) {
        out.Append("[]", 2);
        return {};
      }
      out.Put('[');
      stack.push_back(Frame{&v, 0, a.size(), 0});
      return {};
    }
    if (v.is_object()) {
      const bjson::object& o = v.get_object();
      if (o.empty()) {
        out.Append("{}", 2);
        return {};
      }
      out.Put('{');
      // A nested object's members go behind those of the objects around it. An index is kept
      // because it stays valid when the vector grows, which an iterator would not.
      std::size_t base = members.size();
      if constexpr (kSorted) {
        for (const bjson::key_value_pair& kv : o) members.push_back(&kv);
        // Sorts only from base on; the ranges of the enclosing objects are still being read and
        // must keep their order.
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
        // Removes this object's range, so the enclosing object's range is last again. It has to
        // happen before pop_back, which ends the life of f.
        if (isObject) members.resize(f.base);
      }
      stack.pop_back();
      // After the pop, stack.size() is the depth of the container itself, where its closing
      // bracket belongs. For {"a":1} the member is indented at depth 1 and the brace at depth 0.
      if constexpr (kIndent) newline(stack.size());
      out.Put(isObject ? '}' : ']');
      continue;
    }
    if (f.next > 0) out.Put(',');
    if constexpr (kIndent) newline(stack.size());
    const bjson::value* child;
    if (isObject) {
      const bjson::key_value_pair* kv;
      if constexpr (kSorted) {
        kv = members[f.base + f.next];
      } else {
        // Without sorting, members come in the object's own order.
        kv = f.container->get_object().begin() + f.next;
      }
      escapeTo(out, kv->key());
      out.Put(':');
      if constexpr (kIndent) out.Put(' ');
      child = &kv->value();
    } else {
      child = &f.container->get_array()[f.next];
    }
    ++f.next;  // f may dangle once begin() pushes
    if (auto r = begin(*child); !r) return r;
  }
  return {};
}

std::string_view typeNameFor(bjson::kind k) {
  switch (k) {
    case bjson::kind::object: return "object";
    case bjson::kind::array: return "array";
    case bjson::kind::string: return "string";
    case bjson::kind::bool_: return "bool";
    case bjson::kind::null: return "null";
    // The int64, uint64 and double kinds share one name, as JSON has a single number type.
    default: return "number";
  }
}

base::Error typeError(const bjson::value& v, std::string_view field, std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v), field, want),
               base::Code::kInvalid);
}

// The member to decode: nullptr when absent (and, unless nullCounts, when null).
const bjson::value* memberFor(const bjson::object& obj, std::string_view name, bool nullCounts) {
  const bjson::value* v = FindMember(obj, name);
  if (v == nullptr || (v->is_null() && !nullCounts)) return nullptr;
  return v;
}

// name finds the member, while field appears only in the error text. An absent or null member
// leaves out as it was, so a default set by the caller stands; the other scalar decoders follow
// the same rule.
base::Result<> decodeString(const bjson::object& obj, std::string_view name, std::string_view field, std::string& out) {
  const bjson::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Fail(typeError(*v, field, "string"));
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

base::Result<> decodeBool(const bjson::object& obj, std::string_view name, std::string_view field, bool& out) {
  const bjson::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  if (!v->is_bool()) return base::Fail(typeError(*v, field, "bool"));
  out = v->get_bool();
  return {};
}

template <class Int>
base::Result<> decodeInt(const bjson::object& obj, std::string_view name, std::string_view field, Int& out,
                   std::string_view typeName) {
  const bjson::value* v = memberFor(obj, name, false);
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
    // Boost's parser gives uint64 only for values above the int64 range, which fit no signed
    // target. Trees built in code may hold small values this way, and those are accepted.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(u);
      return {};
    }
  }
  // Wrong kinds and values out of range both end here: 3000000000 fits an int64 target but is
  // refused for a 32-bit int.
  return base::Fail(typeError(*v, field, typeName));
}

base::Result<> decodeDouble(const bjson::object& obj, std::string_view name, std::string_view field, double& out) {
  const bjson::value* v = memberFor(obj, name, false);
  if (v == nullptr) return {};
  if (!v->is_number()) return base::Fail(typeError(*v, field, "float64"));
  // Integers are accepted too and converted, which can round those beyond 2^53.
  out = v->to_number<double>();
  return {};
}

base::Result<> decodeStringList(const bjson::object& obj, std::string_view name, std::string_view field,
                          std::optional<std::vector<std::string>>& out) {
  // Null has a meaning of its own here: it resets the list, whereas an absent member leaves it
  // unchanged and [] gives a list that is present but empty.
  const bjson::value* v = memberFor(obj, name, true);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return base::Fail(typeError(*v, field, "[]string"));
  // Filled separately, so an element of the wrong kind leaves out untouched.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const bjson::value& e : v->get_array()) {
    if (e.is_null()) {
      // A null element becomes an empty string and keeps its place in the list.
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.get_string().data(), e.get_string().size());
    } else {
      return base::Fail(typeError(e, field, "string"));
    }
  }
  out = std::move(list);
  return {};
}

// Supplies the arenas' blocks. Large blocks are mapped directly and offered transparent huge pages:
// a tree of hundreds of MB then costs a few hundred page faults instead of tens of thousands.
class BlockResource final : public bjson::memory_resource {
  // Allocation and release both choose their method by this size, so a block must be released with
  // the same n it was requested with.
  static constexpr std::size_t kLarge = 8 << 20;
  static constexpr std::size_t kHugePage = 2 << 20;

  // Rounds up to a multiple of 2 MiB, so 9 MiB become 10 MiB. The mask works only because
  // kHugePage is a power of two.
  static std::size_t mappedSize(std::size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n < kLarge) return ::operator new(n, std::align_val_t(align));
    // align is not needed on this path, since a mapping starts at a page boundary.
    void* p = ::mmap(nullptr, mappedSize(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, mappedSize(n), MADV_HUGEPAGE);  // advice only; fine if refused
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (n < kLarge) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::munmap(p, mappedSize(n));
    }
  }
  bool do_is_equal(const bjson::memory_resource& other) const noexcept override { return this == &other; }
};

// Stateless, so one instance serves every document on every thread.
BlockResource& blockResource() {
  // Initialised once, on first use, even when several threads arrive together.
  static BlockResource r;
  return r;
}

}  // namespace

// The arena sits behind a unique_ptr so that its address survives a move of the document; root_
// refers to it by bare pointer and does not own it, so resource_ has to be initialised first. The
// arena takes growing blocks from blockResource() and gives them back all at once when it is
// destroyed.
JsonDocument::JsonDocument()
    : resource_(std::make_unique<bjson::monotonic_resource>(1024, bjson::storage_ptr(&blockResource()))),
      root_(bjson::storage_ptr(resource_.get())) {}

base::Result<JsonDocument> ParseJson(std::string_view text) {
  try {
    return parseText(text, false);
  } catch (const std::exception& e) {
    // Exceptions thrown by Boost or by a failed allocation become an error value here.
    return base::Fail(base::Error(std::string("invalid JSON: ") + e.what(), base::Code::kInvalid));
  }
}

base::Result<JsonDocument> ParseFirstJson(std::string_view text) {
  try {
    return parseText(text, true);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("invalid JSON: ") + e.what(), base::Code::kInvalid));
  }
}

// Appends s with its surrounding quotes. The writer in compact_json_write.cpp calls this and
// AppendJsonDouble, so both kinds of tree give the same text for the same value.
void AppendJsonString(std::string& out, std::string_view s) {
  StringOut o{out};
  escapeTo(o, s);
}

// On NaN or infinity it fails with out unchanged.
base::Result<> AppendJsonDouble(std::string& out, double d) {
  StringOut o{out};
  return doubleTo(o, d);
}

base::Result<std::string> WriteCompactSorted(const bjson::value& v, const JsonWriteOptions& opts) {
  std::string out;
  if (auto r = AppendCompactSorted(out, v, opts); !r) return base::Fail(r.error());
  return out;
}

base::Result<> AppendCompactSorted(std::string& out, const bjson::value& v, const JsonWriteOptions& opts) {
  try {
    JsonOut o(out, 256);
    auto r = writeTree<false, true>(o, v, opts.NumbersAsDoubles);
    // Finish runs before r is looked at, so the output is completed even after a failed walk; its
    // own error takes precedence over the walk's.
    if (auto f = o.Finish(); !f) return f;
    return r;
  } catch (const std::bad_alloc&) {
    return base::Fail("json: out of memory");
  }
}

base::Result<std::string> WriteIndented(const bjson::value& v, const JsonWriteOptions& opts) {
  try {
    std::string out;
    JsonOut o(out, 256);
    // Here out is local, so a failed walk can return at once and its partial text is discarded.
    if (auto r = writeTree<true, false>(o, v, opts.NumbersAsDoubles); !r) return base::Fail(r.error());
    if (auto f = o.Finish(); !f) return base::Fail(f.error());
    return out;
  } catch (const std::bad_alloc&) {
    return base::Fail("json: out of memory");
  }
}

// Goes through all members and keeps the last match, so of several names that EqualFold counts as
// equal the later one wins. The result points into obj.
const bjson::value* FindMember(const bjson::object& obj, std::string_view name) {
  const bjson::value* found = nullptr;
  for (const bjson::key_value_pair& kv : obj)
    if (base::EqualFold(kv.key(), name)) found = &kv.value();
  return found;
}

std::string_view JsonKindName(const bjson::value& v) { return typeNameFor(v.kind()); }

// The public decoders use the member name as the field name in errors too.
base::Result<> DecodeString(const bjson::object& obj, std::string_view name, std::string& out) {
  return decodeString(obj, name, name, out);
}
base::Result<> DecodeBool(const bjson::object& obj, std::string_view name, bool& out) {
  return decodeBool(obj, name, name, out);
}
base::Result<> DecodeInt(const bjson::object& obj, std::string_view name, std::int64_t& out) {
  return decodeInt(obj, name, name, out, "int64");
}
base::Result<> DecodeInt(const bjson::object& obj, std::string_view name, int& out) {
  return decodeInt(obj, name, name, out, "int");
}
base::Result<> DecodeDouble(const bjson::object& obj, std::string_view name, double& out) {
  return decodeDouble(obj, name, name, out);
}
base::Result<> DecodeStringList(const bjson::object& obj, std::string_view name,
                          std::optional<std::vector<std::string>>& out) {
  return decodeStringList(obj, name, name, out);
}

// An object makes the readers work. Null leaves both obj_ and err_ unset, so reads do nothing and
// Finish succeeds. Other kinds set err_, which Finish then reports. The decoder points into v,
// which must outlive it.
JsonObjectDecoder::JsonObjectDecoder(const bjson::value& v, std::string_view what) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = base::Error(fmt::format("json: cannot unmarshal {} into {}", JsonKindName(v), what), base::Code::kInvalid);
  }
}

// Keeps the first error only. Later readers in the chain still run, so after a failure some
// targets may already be filled.
JsonObjectDecoder& JsonObjectDecoder::keep(base::Result<> r) {
  if (!r && !err_) err_ = r.error();
  return *this;
}

// Like the readers below, does nothing without an object and returns *this either way, so calls
// can be chained and checked once with Finish.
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

// For members the caller decodes itself. No object, an absent member and a null member all give
// nullptr; otherwise the pointer leads into the tree.
const bjson::value* JsonObjectDecoder::Raw(std::string_view name) const {
  return obj_ ? memberFor(*obj_, name, false) : nullptr;
}

// The readers return no error themselves; the first one kept comes out here, so a chain should end
// with this call.
base::Result<> JsonObjectDecoder::Finish() const {
  if (err_) return base::Fail(*err_);
  return {};
}

}  // namespace orv::json
