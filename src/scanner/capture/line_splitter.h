#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "scanner/capture/finder.h"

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

  // Like split, but passes only the complete lines that contain the marker (which holds no newline): for
  // a writer that ignores every other line. Lines that arrive whole are found by one search through the
  // chunk instead of a search per line; held text follows the same rules as in split.
  template <class F>
  size_t splitMatching(std::string_view chunk, const substringFinder& marker, F&& onLine) {
    if (marker.needle().empty()) return split(chunk, std::forward<F>(onLine));
    const char* begin = chunk.data();
    const char* end = begin + chunk.size();
    const void* first = std::memchr(begin, '\n', chunk.size());
    if (first == nullptr) {
      hold(chunk);
      return chunk.size();
    }
    // The first line may complete a held start or end a skipped one.
    const char* nl = static_cast<const char*>(first);
    auto pass = [&](std::string_view line) {
      if (marker.in(line)) onLine(line);
    };
    std::string_view line(begin, static_cast<size_t>(nl - begin));
    if (skipping_) {
      skipping_ = false;
    } else if (!partial_.empty()) {
      partial_.append(line);
      pass(std::string_view(partial_));
      releasePartial();
    } else {
      pass(line);
    }
    // Every line between the first and the last newline arrived whole.
    const char* mid = nl + 1;
    const char* last = static_cast<const char*>(memrchr(mid - 1, '\n', static_cast<size_t>(end - mid) + 1));
    const char* p = mid;
    while (p < last) {
      size_t hit = marker.find(std::string_view(p, static_cast<size_t>(last - p)));
      if (hit == substringFinder::npos) break;
      const char* h = p + hit;
      const void* before = memrchr(p, '\n', static_cast<size_t>(h - p));
      const char* lineStart = before == nullptr ? p : static_cast<const char*>(before) + 1;
      const char* lineEnd = static_cast<const char*>(std::memchr(h, '\n', static_cast<size_t>(last - h) + 1));
      onLine(std::string_view(lineStart, static_cast<size_t>(lineEnd - lineStart)));
      p = lineEnd + 1;
    }
    hold(std::string_view(last + 1, static_cast<size_t>(end - last - 1)));
    return chunk.size();
  }

  // Like split, but passes only the complete lines that do not contain the marker (which holds no
  // newline). Lines that arrive whole are cut only around the marker's occurrences, so a stream of lines
  // that mostly hold it costs about one search instead of a newline search and a marker search per line.
  template <class F>
  size_t splitWithout(std::string_view chunk, const substringFinder& marker, F&& onLine) {
    if (marker.needle().empty()) return chunk.size();  // every line holds the empty text
    const char* begin = chunk.data();
    const char* end = begin + chunk.size();
    const void* first = std::memchr(begin, '\n', chunk.size());
    if (first == nullptr) {
      hold(chunk);
      return chunk.size();
    }
    const char* nl = static_cast<const char*>(first);
    auto pass = [&](std::string_view line) {
      if (!marker.in(line)) onLine(line);
    };
    std::string_view line(begin, static_cast<size_t>(nl - begin));
    if (skipping_) {
      skipping_ = false;
    } else if (!partial_.empty()) {
      partial_.append(line);
      pass(std::string_view(partial_));
      releasePartial();
    } else {
      pass(line);
    }
    const char* mid = nl + 1;
    const char* last = static_cast<const char*>(memrchr(mid - 1, '\n', static_cast<size_t>(end - mid) + 1));
    const char* p = mid;
    while (p <= last) {
      size_t hit = marker.find(std::string_view(p, static_cast<size_t>(last - p)));
      const char* keptEnd = last + 1;
      const char* dropEnd = nullptr;
      if (hit != substringFinder::npos) {
        const char* h = p + hit;
        const void* before = memrchr(p, '\n', static_cast<size_t>(h - p));
        keptEnd = before == nullptr ? p : static_cast<const char*>(before) + 1;
        dropEnd = static_cast<const char*>(std::memchr(h, '\n', static_cast<size_t>(last - h) + 1));
      }
      for (const char* q = p; q < keptEnd;) {
        const char* e = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(keptEnd - q)));
        onLine(std::string_view(q, static_cast<size_t>(e - q)));
        q = e + 1;
      }
      if (dropEnd == nullptr) break;
      p = dropEnd + 1;
    }
    hold(std::string_view(last + 1, static_cast<size_t>(end - last - 1)));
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
