// The line splitter, the marker-only splitter and the writers built on them, fed the input in chunks
// whose sizes the input's first bytes choose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/capture/finder.h"
#include "scanner/capture/line_filter.h"
#include "scanner/capture/line_splitter.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/observe/watchers.h"

using namespace orv::scanner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Small hold limits are not configurable, so a long line is made by repeating the input's body.
  const size_t repeat = data[0] % 4 == 0 ? 1 + data[1] % 64 : 1;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string stream;
  for (size_t i = 0; i < repeat; ++i) stream += body;

  capture::lineSplitter all, matching;
  const capture::substringFinder marker("ab");
  capture::tailWriter tail(1 + data[1] * 37);
  capture::lineFilter filter(tail, "xy");
  observe::taskWatcher tasks(nullptr);
  observe::gcWatcher gc;
  std::vector<std::string> want, got;
  uint64_t written = 0;
  for (size_t at = 0, step = 0; at < stream.size(); ++step) {
    size_t len =
        std::min<size_t>(stream.size() - at, 1 + (data[step % size] * 263u + step * 7919u) % 70'000u);
    std::string_view chunk = std::string_view(stream).substr(at, len);
    all.split(chunk, [&](std::string_view l) {
      if (l.find('\n') != std::string_view::npos) std::abort();
      if (l.find("ab") != std::string_view::npos) want.emplace_back(l);
    });
    matching.splitMatching(chunk, marker, [&](std::string_view l) { got.emplace_back(l); });
    if (all.held() > capture::lineSplitter::kHoldLimit) std::abort();
    (void)filter.Write(chunk);
    (void)tasks.Write(chunk);
    (void)gc.Write(chunk);
    at += len;
  }
  if (got != want || all.held() != matching.held() || all.skipping() != matching.skipping()) std::abort();
  auto [text, dropped] = tail.Tail();
  (void)written;
  if (text.size() > 1 + data[1] * 37u) std::abort();
  if (tasks.Timings().first.size() > observe::taskWatcher::kMaxTasks) std::abort();
  (void)gc.Summary();
  return 0;
}
