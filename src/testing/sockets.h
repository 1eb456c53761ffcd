#pragma once

// Raw socket helpers for tests that speak to a server byte by byte.

#include <sys/socket.h>

#include <string_view>

namespace orv::testing {

// False when the connection failed before everything was sent.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace orv::testing
