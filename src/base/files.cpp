#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace orv::base {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return Fail(Error::FromErrno("open " + path.string(), errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(f.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path.string(), errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<> WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.Valid()) return Fail(Error::FromErrno("open " + path.string(), errno));
  while (!bytes.empty()) {
    ssize_t n = write(f.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + path.string(), errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (close(f.Release()) != 0) return Fail(Error::FromErrno("close " + path.string(), errno));
  return {};
}

Result<> MkdirAll(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + path.string(), ENOTDIR));
  }
  std::filesystem::path parent = path.lexically_normal().parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (auto r = MkdirAll(parent); !r) return r;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile; that is fine only if it is a directory.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + path.string(), err));
  }
  return {};
}

}  // namespace orv::base
