#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base {

// Kinds a caller may test for with Error::Is; everything else is kOther.
enum class Code {
  kOther,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kClosed,            // a queue or client that was closed
  kNotFound,          // a file, program or key that does not exist
  kInvalid,           // input that does not parse or has the wrong type
  kTimeout,           // an I/O limit that is not a context deadline
  kUnset,             // a setting the installer has not filled in yet
};

// An error value: a lower-case text and an optional wrapped cause. Copies are cheap.
class Error {
 public:
  explicit Error(std::string text, Code code = Code::kOther, int sysErrno = 0);

  // "context: cause"; the cause stays reachable through Cause() and Is().
  static Error Wrap(std::string context, Error cause);
  // Several errors as one, texts separated by newlines; Is() looks into each.
  static Error Join(std::vector<Error> errors);
  // "context: strerror(errno)", keeping errno; ENOENT maps to kNotFound.
  static Error FromErrno(std::string context, int sysErrno);

  std::string Text() const;  // the whole chain
  const std::string& Own() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  Code GetCode() const { return code_; }
  int Errno() const;  // the first errno along the chain, 0 if none
  bool Is(Code code) const;

 private:
  std::string text_;
  Code code_;
  int errno_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
};

template <class T = void>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
};

std::unexpected<Error> Fail(std::string text);
std::unexpected<Error> Fail(std::string context, Error cause);
std::unexpected<Error> Fail(Error err);

}  // namespace orv::base
