#include "scanner/capture/tail_writer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "scanner/capture/text.h"

namespace orv::scanner::capture {

tailWriter::tailWriter(size_t limit) : limit_(limit) { buf_.reserve(2 * limit_); }

WriteResult tailWriter::Write(std::string_view chunk) {
  const size_t whole = chunk.size();
  std::lock_guard lock(mu_);
  if (chunk.size() > limit_) {
    dropped_ += static_cast<int64_t>(chunk.size() - limit_);
    chunk.remove_prefix(chunk.size() - limit_);
  }
  size_t kept = buf_.size() - start_;
  if (kept + chunk.size() > limit_) {
    size_t excess = kept + chunk.size() - limit_;
    dropped_ += static_cast<int64_t>(excess);
    start_ += excess;
    kept -= excess;
  }
  if (buf_.size() + chunk.size() > 2 * limit_ || start_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, kept);
    buf_.resize(kept);
    start_ = 0;
  }
  buf_.append(chunk);
  return {whole, std::nullopt};
}

std::pair<std::string, int64_t> tailWriter::Tail() const {
  std::lock_guard lock(mu_);
  return {buf_.substr(start_), dropped_};
}

std::string tailWriter::LastLine() const {
  std::lock_guard lock(mu_);
  return LastLineOf(std::string_view(buf_).substr(start_));
}

const re2::RE2& CollectorLinePattern() {
  static const re2::RE2 pattern(R"(^gc (\d+) @[\d.]+s (\d+)%:)", LatinOptions());
  return pattern;
}

bool IsCollectorLine(std::string_view line) {
  if (!line.starts_with("gc ")) return false;
  return re2::RE2::PartialMatch(line, CollectorLinePattern());
}

std::string LastLineOf(std::string_view text) {
  auto stripLineEnds = [](std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };
  std::string_view rest = stripLineEnds(text);
  while (!rest.empty()) {
    size_t cut = rest.find_last_of("\r\n");
    std::string_view candidate = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    candidate = TrimSpace(candidate);
    if (!candidate.empty() && !IsCollectorLine(candidate)) {
      if (candidate.size() > tailWriter::kLastLineMax) {
        std::string out(candidate.substr(0, tailWriter::kLastLineMax));
        out += "...";
        return out;
      }
      return std::string(candidate);
    }
    if (cut == std::string_view::npos) break;
    rest = stripLineEnds(rest.substr(0, cut));
  }
  return {};
}

}  // namespace orv::scanner::capture
