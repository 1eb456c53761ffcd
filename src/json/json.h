#pragma once

// JSON for both programs: Boost.JSON parses and holds generic trees; the two output forms the system
// fixes (compact with sorted members, and two-space indented in record order) are written by our own
// writers, which share string escaping and number formatting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace orv::json {

// Nesting deeper than this is refused when parsing (the error says "exceeded max depth"). Boost's parser
// recurses once per level, so the limit is what keeps a hostile document from overflowing a thread's
// stack; real documents nest a few dozen levels. Our writers and JsonDocument's destruction never recurse.
inline constexpr std::size_t kJsonMaxDepth = 10'000;

// A parsed tree that owns its memory. Values live in a monotonic arena, so dropping a document (however
// deeply nested) frees the arena in one go instead of destroying values recursively. Values taken out of
// Root() must not outlive the document; build values that go into it with Storage().
class JsonDocument {
 public:
  JsonDocument();
  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;

  boost::json::value& Root() { return root_; }
  const boost::json::value& Root() const { return root_; }
  boost::json::storage_ptr Storage() const { return boost::json::storage_ptr(resource_.get()); }

 private:
  std::unique_ptr<boost::json::monotonic_resource> resource_;
  boost::json::value root_;
};

// Parses text that holds exactly one JSON value (white space around it allowed). Invalid UTF-8 inside
// strings is kept as is (the writers replace it); a number beyond double range (1e999) is an error.
// Fails with Code::kInvalid.
base::Result<JsonDocument> ParseJson(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it. Fails with Code::kInvalid.
base::Result<JsonDocument> ParseFirstJson(std::string_view text);

// ---- Writers (any thread; they never recurse per nesting level) ----

struct JsonWriteOptions {
  // Write every number as a double, as a reader that keeps all numbers as doubles would: integers
  // beyond 2^53 lose precision and 1e21 or more turn to exponent form.
  bool NumbersAsDoubles = false;
};

// Compact form: no white space, members of every object in ascending byte order of their names.
// Fails (Code::kInvalid) only for a non-finite double.
base::Result<std::string> WriteCompactSorted(const boost::json::value& v, const JsonWriteOptions& opts = {});
base::Result<> AppendCompactSorted(std::string& out, const boost::json::value& v, const JsonWriteOptions& opts = {});
// Receives a writer's text in pieces, in order; an error it returns stops the writing and is passed on
// (CompactJson::WriteCompactSortedTo).
using JsonSink = std::function<base::Result<>(std::string_view)>;

// Indented form: two spaces per level, members in record (insertion) order, "key": value, empty
// containers as [] and {}; no trailing line end. Fails (Code::kInvalid) only for a non-finite double.
base::Result<std::string> WriteIndented(const boost::json::value& v, const JsonWriteOptions& opts = {});

// Appends s as a quoted JSON string: ", \ and control characters escaped; <, >, & as \u003c \u003e
// \u0026; U+2028/U+2029 as \u2028 \u2029; each byte of invalid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the shortest text that reads back as d: plain from 1e-6 to below 1e21, else exponent form
// without leading zeros in the exponent (1e+21, 1e-7). Fails for NaN and infinities.
base::Result<> AppendJsonDouble(std::string& out, double d);

// ---- Typed decoding ----
//
// Member names match regardless of ASCII letter case; when several members match, the last one wins.
// Absent members leave the target untouched; null leaves scalars untouched and makes optional lists
// absent; a wrong JSON type fails with Code::kInvalid and leaves the target untouched.

// The last member of obj whose name matches name regardless of letter case, or nullptr.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);
// The JSON type name used in error texts: "object", "array", "string", "number", "bool", "null".
std::string_view JsonKindName(const boost::json::value& v);

base::Result<> DecodeString(const boost::json::object& obj, std::string_view name, std::string& out);
base::Result<> DecodeBool(const boost::json::object& obj, std::string_view name, bool& out);
// Accepts a number with an integral value that fits; 1.5 or 1e40 is a wrong-type error.
base::Result<> DecodeInt(const boost::json::object& obj, std::string_view name, std::int64_t& out);
base::Result<> DecodeInt(const boost::json::object& obj, std::string_view name, int& out);
base::Result<> DecodeDouble(const boost::json::object& obj, std::string_view name, double& out);
// absent: untouched; null: nullopt; [] : an empty list. Elements must be strings (null elements give "").
base::Result<> DecodeStringList(const boost::json::object& obj, std::string_view name,
                          std::optional<std::vector<std::string>>& out);

// Decodes several members and remembers the first failure, like a decoder that fills what it can:
//   JsonObjectDecoder d(root, "config");
//   d.String("token", cfg.Token).Int("port", cfg.Port);
//   if (auto r = d.Finish(); !r) ...
// A null value decodes nothing; any other non-object fails at once.
class JsonObjectDecoder {
 public:
  JsonObjectDecoder(const boost::json::value& v, std::string_view what);

  JsonObjectDecoder& String(std::string_view name, std::string& out);
  JsonObjectDecoder& Bool(std::string_view name, bool& out);
  JsonObjectDecoder& Int(std::string_view name, std::int64_t& out);
  JsonObjectDecoder& Int(std::string_view name, int& out);
  JsonObjectDecoder& Double(std::string_view name, double& out);
  JsonObjectDecoder& StringList(std::string_view name, std::optional<std::vector<std::string>>& out);
  // The member itself (object, array or anything), or nullptr when absent or null.
  const boost::json::value* Raw(std::string_view name) const;

  const boost::json::object* Object() const { return obj_; }
  base::Result<> Finish() const;

 private:
  JsonObjectDecoder& keep(base::Result<> r);

  const boost::json::object* obj_ = nullptr;
  std::optional<base::Error> err_;
};

}  // namespace orv::json
