#pragma once

#include <re2/re2.h>

#include <string_view>

namespace orv::scanner::capture {

// Options for the output patterns: bytes are matched as Latin-1, so that a line with invalid UTF-8 (Syft
// prints paths as it finds them) still matches byte by byte; every pattern of ours is ASCII, where \b,
// \d and \s are the ASCII classes either way.
re2::RE2::Options LatinOptions();

// base::TrimSpace without the copy: a view of s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace orv::scanner::capture
