#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace orv::scanner::capture {

// Cuts a stream, given chunk by chunk, into lines. Embedded by value in each line-reading writer and
// guarded by that writer's lock; not thread-safe on its own.
//
// A line is passed without its newline (a carriage return before it stays). Lines that arrive whole in
// one chunk are passed as views into the chunk, whatever their length. Only an unterminated end is held,
// up to kHoldLimit bytes; a line whose held start would outgrow that is skipped up to its next newline.
// Held text is never passed on without its newline: there is no flush at the end of the stream.
class lineSplitter {
 public:
  static constexpr size_t kHoldLimit = 65536;

  // Calls onLine(std::string_view) once per complete line, in stream order. The view is valid only
  // during the call. Gives the chunk's length.
  template <class F>
  size_t split(std::string_view chunk, F&& onLine) {
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (p != end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      const char* q = static_cast<const char*>(nl);
      std::string_view line(p, static_cast<size_t>(q - p));
      if (skipping_) {
        skipping_ = false;  // the tail end of an over-long line
      } else if (!partial_.empty()) {
        partial_.append(line);
        onLine(std::string_view(partial_));
        releasePartial();
      } else {
        onLine(line);
      }
      p = q + 1;
    }
    hold(std::string_view(p, static_cast<size_t>(end - p)));
    return chunk.size();
  }

  // Keeps the unterminated end of a chunk, or starts skipping when it would outgrow the hold limit.
  void hold(std::string_view rest) {
    if (skipping_ || rest.empty()) return;
    if (partial_.size() + rest.size() > kHoldLimit) {
      releasePartial();
      skipping_ = true;
      return;
    }
    partial_.append(rest);
  }

  size_t held() const { return partial_.size(); }
  bool skipping() const { return skipping_; }

 private:
  // Completing a held start can grow the buffer to the size of a large chunk; give that memory back so
  // that what stays allocated is bounded by the hold limit.
  void releasePartial() {
    if (partial_.capacity() > 2 * kHoldLimit) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
  }

  std::string partial_;
  bool skipping_ = false;
};

}  // namespace orv::scanner::capture
