#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace orv::base {

namespace {
Result<std::string> readAll(const Fd& f, const std::filesystem::path& path) {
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
}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return Fail(Error::FromErrno("open " + path.string(), errno));
  return readAll(f, path);
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path) {
  auto notRegular = [&] { return Fail(Error("read " + path.string() + ": not a regular file", Code::kInvalid)); };
  // Looked at before opening, since opening some devices does something; checked again on what was
  // opened, in case the name changed in between. Without O_NONBLOCK, opening a FIFO waits for a writer;
  // on a regular file the flag changes nothing.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  Fd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.Valid()) return Fail(Error::FromErrno("open " + path.string(), errno));
  if (fstat(f.Get(), &st) != 0) return Fail(Error::FromErrno("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  return readAll(f, path);
}

Result<> WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.Valid()) return Fail(Error::FromErrno("open " + path.string(), errno));
  if (auto r = WriteAll(f.Get(), bytes, path.string()); !r) return r;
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
