// LastLine over whatever the tail holds: never longer than the cut, never spanning a line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scanner/capture/tail_writer.h"

using namespace orv::scanner::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tailWriter tail(1 + data[0] * 16u);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // Two writes, so the buffer wraps and may begin inside a line or a character.
  (void)tail.Write(in.substr(0, in.size() / 2));
  (void)tail.Write(in.substr(in.size() / 2));
  std::string last = tail.LastLine();
  if (last.size() > tailWriter::kLastLineMax + 3) std::abort();
  if (last.find_first_of("\r\n") != std::string::npos) std::abort();
  if (!last.empty() && IsCollectorLine(last)) std::abort();
  std::string direct = LastLineOf(in);
  if (direct.size() > tailWriter::kLastLineMax + 3) std::abort();
  return 0;
}
