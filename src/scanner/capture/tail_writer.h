#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "scanner/capture/writer.h"

namespace re2 {
class RE2;
}

namespace orv::scanner::capture {

// Keeps the newest `limit` bytes written to it, counting what it discards from the front. Bytes are cut
// at any position. Write never fails and takes every chunk whole; every method may be called from any
// thread.
class tailWriter final : public Writer {
 public:
  static constexpr size_t kLastLineMax = 512;

  explicit tailWriter(size_t limit);
  WriteResult Write(std::string_view chunk) override;

  // A copy of the kept bytes and the number of bytes discarded before them.
  std::pair<std::string, int64_t> Tail() const;

  // The last meaningful line of the kept bytes: carriage returns count as line ends, white space is
  // trimmed, collector trace lines are passed over, and a line longer than 512 bytes is cut to its first
  // 512 bytes followed by "...". Empty when there is none.
  std::string LastLine() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  // The kept bytes are buf_[start_, buf_.size()); the front is compacted away only once the buffer has
  // doubled, so a stream of small writes costs amortised constant time per byte.
  std::string buf_;
  size_t start_ = 0;
  int64_t dropped_ = 0;
};

// The child runtime's collector trace line, "^gc (\d+) @[\d.]+s (\d+)%:", compiled once. Captures the
// cycle number and the percentage of time spent collecting.
const re2::RE2& CollectorLinePattern();

// Whether a line is a collector trace line (a cheap prefix test before the anchored match).
bool IsCollectorLine(std::string_view line);

// The last meaningful line of text, as tailWriter::LastLine defines it.
std::string LastLineOf(std::string_view text);

}  // namespace orv::scanner::capture
