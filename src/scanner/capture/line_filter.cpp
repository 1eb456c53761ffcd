#include "scanner/capture/line_filter.h"

#include <utility>

namespace orv::scanner::capture {

lineFilter::lineFilter(Writer& w, std::string drop) : w_(w), drop_(std::move(drop)) {}

WriteResult lineFilter::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  auto keep = [this](std::string_view line) {
    line_.assign(line);
    line_.push_back('\n');
    (void)w_.Write(line_);
    if (line_.capacity() > 2 * lineSplitter::kHoldLimit) std::string().swap(line_);
  };
  // Every line contains the empty text, so an empty drop passes nothing on.
  splitter_.splitWithout(chunk, drop_, keep);
  return {chunk.size(), std::nullopt};
}

}  // namespace orv::scanner::capture
