// pathField against its patterns run by RE2, and directoryPrefix's output: it begins with "/", holds
// valid UTF-8 and no control character, and never more than three levels.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "scanner/capture/text.h"
#include "scanner/observe/directory_profile.h"
#include "scanner/observe/lines.h"

using namespace orv::scanner;

namespace {

// Gives the expected answer for pathField. The quoted form is tried first; otherwise the rest of
// the line is taken and cut where the first later key= field begins, so `path=/a b size=3` gives
// `/a b`.
std::string byPatterns(std::string_view line) {
  static const re2::RE2 quoted(R"re(\bpath="((?:[^"\\]|\\.)*)")re", capture::LatinOptions());
  static const re2::RE2 bare(R"(\bpath=(.*)$)", capture::LatinOptions());
  static const re2::RE2 trailing(R"(\s+[A-Za-z_][A-Za-z0-9_.\-]*=.*$)", capture::LatinOptions());
  std::string_view q = observe::firstSubmatch(quoted, line);
  // An empty capture falls through to the bare pattern, so `path=""` yields the two quote
  // characters, not an empty string.
  if (!q.empty()) {
    // Text that Unquote rejects is kept with its escapes as written.
    if (auto d = orv::base::Unquote(q)) return *d;
    return std::string(q);
  }
  std::string_view b = observe::firstSubmatch(bare, line);
  re2::StringPiece m;
  // m points into b, so the pointer difference is the offset of the cut.
  if (trailing.Match(b, 0, b.size(), re2::RE2::UNANCHORED, &m, 1)) b = b.substr(0, m.data() - b.data());
  return std::string(capture::TrimSpace(b));
}

bool validUtf8NoControls(std::string_view s) {
  // printableOnly of valid, control-free text is the text itself.
  return observe::printableOnly(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view line = in.substr(0, in.find('\n'));
  std::string p = observe::pathField(line);
  if (p != byPatterns(line)) std::abort();
  std::string dir = observe::directoryPrefix(p, 3);
  if (dir.empty() || dir[0] != '/' || !validUtf8NoControls(dir)) std::abort();
  size_t slashes = 0;
  // Three levels, as in /a/b/c, hold exactly three slashes.
  for (char c : dir) slashes += c == '/';
  if (slashes > 3) std::abort();

  // The profile gets the whole input, line ends included; the extra newline ends a last line left
  // open.
  observe::directoryProfile profile([] { return std::chrono::nanoseconds(5); });
  (void)profile.Write(in);
  (void)profile.Write("\n");
  (void)profile.Summarise();
  return 0;
}
