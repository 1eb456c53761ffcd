#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::base {

// The whole file. A missing file fails with kNotFound. Blocking I/O; any thread.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Like ReadFile, for files that others put in place: anything but a regular file (a FIFO, a device, a
// directory, a socket) fails with kInvalid, and opening it never blocks, whoever holds its other end.
// Symbolic links are followed.
Result<std::string> ReadRegularFile(const std::filesystem::path& path);

// Writes the file whole, creating it with permissions 0644 or truncating it. Blocking I/O; any thread.
Result<> WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Writes all of bytes to fd, going on after short writes and interruptions; errors name `path`.
Result<> WriteAll(int fd, std::string_view bytes, const std::string& path);

// Creates the directory and any missing parents with permissions 0755; an existing directory is fine.
Result<> MkdirAll(const std::filesystem::path& path);

}  // namespace orv::base
