// The duration notation: no overflow or undefined behaviour, and what parses stays inside its range.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scanner/observe/lines.h"
#include "scanner/observe/watchers.h"

using namespace orv::scanner::observe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = parseDuration(in);
  if (d && in.empty()) std::abort();
  if (d) (void)toSeconds(*d);
  (void)wholeNumber(in);

  // The same text as the elapsed field of a completed task, read at an absurd moment.
  taskWatcher w([] { return std::chrono::nanoseconds(INT64_MAX - 3); });
  std::string line = "task completed task=t elapsed=" + std::string(in.substr(0, in.find('\n'))) + "\n";
  (void)w.Write(line);
  (void)w.CatalogingStart();
  (void)w.Timings();
  return 0;
}
