#pragma once

// The event JSON as Falco sends it and as the agent forwards it. Values are kept as raw text: an alert
// travels to the cloud with its numbers exactly as Falco wrote them (19-digit timestamps stay intact),
// only compacted. Nothing here recurses per nesting level.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orv::json {

// One member of a JSON object: its name decoded to UTF-8 and its value as the raw text received.
struct RawMember {
  std::string Name;
  std::string_view Value;
};

// The members of the object that text holds, in received order, duplicates included. Checks that text is
// exactly one valid JSON value (white space around it allowed). JSON null gives no members; any other
// non-object fails. Fails with Code::kInvalid. With compact set, the text is also written there in the
// form of AppendCompactJson and the member values point into it (one pass instead of two). With
// rareForms set, it tells whether the text holds a form that a stricter decoder may refuse although it is
// valid JSON: a number with an exponent of more than nine digits, or a \u escape of a UTF-16 surrogate.
base::Result<std::vector<RawMember>> SplitJsonObject(std::string_view text, std::string* compact = nullptr,
                                                     bool* rareForms = nullptr);

// The raw elements of the array that text holds, after the same checks. JSON null gives no elements; any
// other non-array fails. Fails with Code::kInvalid.
base::Result<std::vector<std::string_view>> SplitJsonArray(std::string_view text);

// Checks that text is exactly one valid JSON value and appends it in compact form: white space between
// tokens removed; inside strings <, >, & written as \u003c, \u003e, \u0026 and U+2028/U+2029 as
// \u2028/\u2029; every other byte unchanged. Fails with Code::kInvalid and leaves out as it was.
base::Result<> AppendCompactJson(std::string& out, std::string_view text);

// The kind of a valid raw value by its first byte: "object", "array", "string", "number", "bool", "null".
std::string_view RawJsonKind(std::string_view value);

// Decodes a valid JSON string token (quotes included) to UTF-8; invalid UTF-8 and lone surrogates
// become U+FFFD.
std::string DecodeJsonString(std::string_view token);


// A list as its elements separated by single spaces inside square brackets: [a b c].
std::string FormatList(const std::vector<std::string>& items);
// The same, appended to out.
void AppendList(std::string& out, const std::vector<std::string>& items);

// Whether a member name equals want (lower-case ASCII) regardless of letter case, with the Unicode
// simple case folding a JSON field match uses (so U+017F matches 's' and U+212A matches 'k').
bool NameEqualFold(std::string_view name, std::string_view want);

}  // namespace orv::json
