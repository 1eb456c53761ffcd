/*
 * Builds and inspects error values, which link in two ways: Wrap puts context in front of one
 * cause, and Join gathers several side by side. Text, Errno and Is follow the causes from the
 * outside in, and only Is also searches joined members.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orv::base {

Error::Error(std::string text, Code code, int sysErrno)
    : text_(std::move(text)), code_(code), errno_(sysErrno) {}

Error Error::Wrap(std::string context, Error cause) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned as it is, so its code, errno and cause survive.
  if (errors.size() == 1) return std::move(errors.front());
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  Error joined(std::move(text));
  joined.joined_ = std::make_shared<const std::vector<Error>>(std::move(errors));
  return joined;
}

Error Error::FromErrno(std::string context, int sysErrno) {
  Code code = sysErrno == ENOENT ? Code::kNotFound : Code::kOther;
  std::string text = std::move(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(sysErrno);
  return Error(std::move(text), code, sysErrno);
}

std::string Error::Text() const {
  // Joined errors already carry their members' full texts.
  if (!cause_) return text_;
  std::string out = text_;
  // Wrapping "c" in "b" and that in "a" reads "a: b: c"; empty texts add no separator.
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    if (!out.empty() && !e->text_.empty()) out += ": ";
    out += e->text_;
  }
  return out;
}

// Returns the outermost errno that is not zero. Joined members are not consulted, so joining
// several errors hides theirs.
int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->errno_ != 0) return e->errno_;
  return 0;
}

bool Error::Is(Code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
    if (e->joined_)
      for (const Error& j : *e->joined_)
        if (j.Is(code)) return true;
  }
  return false;
}

std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

std::unexpected<Error> Fail(std::string context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}

std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace orv::base
