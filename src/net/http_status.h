#pragma once

#include <string>
#include <string_view>

namespace orv::net {

// The standard reason phrase of an HTTP status code ("Service Unavailable"), "" for an unknown code.
std::string_view StatusText(int code);
// The code and its reason phrase as a status line shows them: "503 Service Unavailable"; an unknown code
// gives "599 status code 599".
std::string StatusLine(int code);

}  // namespace orv::net
