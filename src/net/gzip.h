#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::net {

// Compresses bytes into one gzip stream (RFC 1952) at the default level 6. Fails only when zlib does
// (out of memory). Any thread.
base::Result<std::string> Gzip(std::string_view bytes);
// Decompresses one gzip stream; trailing bytes after it are an error. Fails with Code::kInvalid on
// corrupt or truncated input. Meant for tests and stand-ins.
base::Result<std::string> Gunzip(std::string_view gz);

}  // namespace orv::net
