#pragma once

#include <re2/re2.h>

#include <string_view>

namespace orv::scanner::capture {

// Options for the output patterns: bytes are matched as Latin-1, so that a line with invalid UTF-8 (Syft
// prints paths as it finds them) still matches byte by byte; every pattern of ours is ASCII, where \b,
// \d and \s are the ASCII classes either way.
re2::RE2::Options LatinOptions();

// The text without leading and trailing white space as Unicode defines it (ASCII space, \t \n \v \f \r,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is not
// white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace orv::scanner::capture
