#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base {

// The text without leading and trailing Unicode white space (ASCII space, \t \n \v \f \r, U+0085, U+00A0
// and the Unicode space separators). Invalid UTF-8 is never trimmed.
std::string TrimSpace(std::string_view s);

// Equal under ASCII case folding; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII letters lowered; other bytes unchanged.
std::string ToLower(std::string_view s);

// Splits around every occurrence of sep (non-empty); n pieces for n-1 separators, so "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// True when the code point is white space as TrimSpace understands it.
bool IsSpace(char32_t c);
// True when the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool ValidUTF8(std::string_view s);
// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t c);

// The text as a double-quoted string: \" and \\; \a \b \f \n \r \t \v; \xNN for other control
// characters, DEL and bytes that are not valid UTF-8; \uNNNN or \UNNNNNNNN for other characters that are
// not printable; everything printable unchanged. Hex digits are lower case. Every escape it writes is also
// an escape of YAML double-quoted strings.
std::string Quote(std::string_view s);
// The same, appended to out.
void AppendQuoted(std::string& out, std::string_view s);

// The inverse for the text between the quotes: decodes \a \b \f \n \r \t \v \\ \", octal \ooo, \xhh (a
// raw byte), \uhhhh and \Uhhhhhhhh (a character); bytes that are not valid UTF-8 become U+FFFD. Nothing
// when an escape does not decode or an unescaped double quote or newline appears.
std::optional<std::string> Unquote(std::string_view body);

}  // namespace orv::base
