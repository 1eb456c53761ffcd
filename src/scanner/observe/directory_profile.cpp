#include "scanner/observe/directory_profile.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <functional>

#include "base/duration.h"
#include "base/logger.h"
#include "scanner/capture/finder.h"
#include "scanner/capture/text.h"

namespace orv::scanner::observe {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes the UTF-8 sequence at the front of s: the character and its length, or U+FFFD and 1 for a
// byte that does not start a well-formed sequence (overlong forms and surrogates included).
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {(char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {(char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {(char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                  (b(3) & 0x3F),
              4};
  }
  return {kReplacement, 1};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validRune(uint32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

std::optional<std::string> unquoteBody(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<uint8_t>(s[0]);
    if (c == '"' || c == '\n') return std::nullopt;
    if (c >= 0x80) {
      auto [r, n] = decodeRune(s);
      if (r == kReplacement && n == 1) {
        appendRune(out, kReplacement);
      } else {
        out.append(s.substr(0, n));
      }
      s.remove_prefix(n);
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() < n) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) {
          int h = hexValue(s[i]);
          if (h < 0) return std::nullopt;
          v = (v << 4) | static_cast<uint32_t>(h);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));  // a raw byte, not a character
        } else {
          if (!validRune(v)) return std::nullopt;
          appendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        if (s.size() < 2) return std::nullopt;
        for (size_t i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return std::nullopt;
          v = (v << 3) | static_cast<uint32_t>(s[i] - '0');
        }
        s.remove_prefix(2);
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

namespace {

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isKeyByte(char c) { return isWordByte(c) || c == '.' || c == '-'; }

// The first byte at or after from that is a control character or a space (every \s byte is one), or
// s.size().
size_t findControlOrSpace(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // min(x, ' ') == x exactly for the bytes at or below the space.
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, space), x)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) <= ' ') return i;
  }
  return s.size();
}

// The first "path=" at or after from with a word boundary before it, or npos.
size_t findPathKey(std::string_view line, size_t from) {
  static const capture::substringFinder key("path=");
  for (;;) {
    if (from > line.size()) return std::string_view::npos;
    size_t hit = key.find(line.substr(from));
    if (hit == capture::substringFinder::npos) return std::string_view::npos;
    size_t at = from + hit;
    if (at == 0 || !isWordByte(line[at - 1])) return at;
    from = at + 1;
  }
}

// What the quoted path pattern \bpath="((?:[^"\\]|\\.)*)" captures, matched by hand because this runs
// once per file the scan reads: the body of the first path="..." field that is closed, or nothing.
// first is findPathKey(line, 0).
std::optional<std::string_view> quotedPathBody(std::string_view line, size_t first) {
  for (size_t at = first; at != std::string_view::npos; at = findPathKey(line, at + 1)) {
    size_t body = at + 5;
    if (body >= line.size() || line[body] != '"') continue;
    ++body;
    // Usually the body holds no backslash: then it ends at the next quote.
    size_t quote = line.find('"', body);
    if (quote != std::string_view::npos && std::memchr(line.data() + body, '\\', quote - body) == nullptr) {
      return line.substr(body, quote - body);
    }
    for (size_t j = body; j < line.size();) {
      char c = line[j];
      if (c == '"') return line.substr(body, j - body);
      if (c == '\\') {
        if (j + 1 >= line.size() || line[j + 1] == '\n') break;
        j += 2;
      } else {
        ++j;
      }
    }
    // The body ran to the end of the line unclosed. Any later path=" would begin inside it, where its
    // quote (after "=", so never escaped) would have closed this body: no later start can match either.
    return std::nullopt;
  }
  return std::nullopt;
}

// What the bare path pattern \bpath=(.*)$ captures, less the first match of the trailing fields pattern
// \s+[A-Za-z_][A-Za-z0-9_.\-]*=.*$ and everything after it, trimmed.
std::string_view barePath(std::string_view line, size_t first) {
  size_t at = first;
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + 5);
  for (size_t i = 0; i < v.size();) {
    i = findControlOrSpace(v, i);
    if (i >= v.size()) break;
    if (!isPatternSpace(v[i])) {
      ++i;
      continue;
    }
    size_t run = i;
    while (i < v.size() && isPatternSpace(v[i])) ++i;
    if (i < v.size() && isKeyStart(v[i])) {
      size_t j = i + 1;
      while (j < v.size() && isKeyByte(v[j])) ++j;
      if (j < v.size() && v[j] == '=') {
        v = v.substr(0, run);
        break;
      }
    }
  }
  return capture::TrimSpace(v);
}

// The path a file line names, as a view into the line when it needs no decoding, else decoded into
// scratch. A quoted body without backslashes is given as it stands: its decoding differs only in turning
// invalid UTF-8 into U+FFFD, which directoryPrefix does anyway.
std::string_view pathForDirectory(std::string_view line, std::string& scratch) {
  size_t first = findPathKey(line, 0);
  if (first == std::string_view::npos) return {};
  std::optional<std::string_view> quoted = quotedPathBody(line, first);
  if (quoted && !quoted->empty()) {
    if (quoted->find('\\') == std::string_view::npos) return *quoted;
    if (auto decoded = unquoteBody(*quoted)) {
      scratch = std::move(*decoded);
      return scratch;
    }
    return *quoted;
  }
  return barePath(line, first);
}

bool plainAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return true;
}

// directoryPrefix into out, reusing its memory. Control characters, invalid UTF-8 and backslashes never
// create or remove a "/" and the cut always falls before a separator, so the prefix is found on the raw
// path and only it is mapped.
void directoryPrefixInto(std::string_view path, int depth, std::string& out) {
  // Most paths hold no backslash: then the cut is found with a few memchr calls.
  if (std::memchr(path.data(), '\\', path.size()) == nullptr) {
    size_t b = path.find_first_not_of('/');
    out.clear();
    out.push_back('/');
    if (b == std::string_view::npos) return;
    size_t e = path.find_last_not_of('/') + 1;
    std::string_view v = path.substr(b, e - b);
    size_t cut = 0;
    int k = 0;
    for (size_t at = v.find('/'); at != std::string_view::npos && k < depth; at = v.find('/', at + 1)) {
      cut = at;
      ++k;
    }
    if (k < 1) return;
    std::string_view prefix = v.substr(0, cut);
    if (plainAscii(prefix)) {
      out.append(prefix);
    } else {
      out.append(printableOnly(prefix));
    }
    return;
  }
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  size_t b = 0, e = path.size();
  while (b < e && sep(path[b])) ++b;
  while (e > b && sep(path[e - 1])) --e;
  std::string_view v = path.substr(b, e - b);
  size_t end = 0;
  int k = 0;
  for (size_t i = 0; i < v.size() && k < depth; ++i) {
    if (sep(v[i])) {
      end = i;
      ++k;
    }
  }
  out.clear();
  out.push_back('/');
  if (k < 1) return;
  std::string_view prefix = v.substr(0, end);
  if (plainAscii(prefix)) {
    out.append(prefix);
    return;
  }
  out.append(printableOnly(prefix));
  std::replace(out.begin(), out.end(), '\\', '/');
}

}  // namespace

std::string pathField(std::string_view line) {
  size_t first = findPathKey(line, 0);
  if (first == std::string_view::npos) return {};
  std::optional<std::string_view> quoted = quotedPathBody(line, first);
  if (quoted && !quoted->empty()) {
    if (auto decoded = unquoteBody(*quoted)) return std::move(*decoded);
    return std::string(*quoted);
  }
  return std::string(barePath(line, first));
}

std::string printableOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      out.push_back('?');
    } else if (r == kReplacement && n == 1) {
      appendRune(out, kReplacement);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string directoryPrefix(std::string_view path, int depth) {
  std::string out;
  directoryPrefixInto(path, depth, out);
  return out;
}

directoryProfile::directoryProfile(ElapsedClock elapsed) : elapsed_(std::move(elapsed)) {
  directories_.reserve(kMaxDirectories);
}

std::unique_ptr<directoryProfile> newDirectoryProfile(std::chrono::steady_clock::time_point start) {
  return std::make_unique<directoryProfile>(SinceStart(start));
}

namespace {
const capture::substringFinder& indexingMarker() {
  static const capture::substringFinder f("indexing filetree");
  return f;
}
const capture::substringFinder& fileMarker() {
  static const capture::substringFinder f("parsing file contents");
  return f;
}
}  // namespace

capture::WriteResult directoryProfile::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // Walking lines are few and come first. When the chunk holds none, only lines with the file marker
  // matter, and those are found by one search through the chunk; the line that completes held text is
  // handed over whole first, since its start was never searched.
  if (!indexingMarker().in(chunk)) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    size_t head =
        nl == nullptr ? chunk.size() : static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
    splitter_.split(chunk.substr(0, head), [this](std::string_view line) { record(line, true); });
    splitter_.splitMatching(chunk.substr(head), fileMarker(),
                            [this](std::string_view line) { recordFile(line); });
    return {chunk.size(), std::nullopt};
  }
  splitter_.split(chunk, [this](std::string_view line) { record(line, true); });
  return {chunk.size(), std::nullopt};
}

void directoryProfile::record(std::string_view line, bool mayIndex) {
  if (mayIndex && indexingMarker().in(line)) {
    indexing_ = true;
    return;
  }
  if (!fileMarker().in(line)) return;
  recordFile(line);
}

void directoryProfile::recordFile(std::string_view line) {
  std::string_view p = pathForDirectory(line, pathScratch_);
  if (p.empty()) return;
  directoryPrefixInto(p, kDepth, dirScratch_);
  if (dirScratch_.size() > kMaxDirectoryText) dirScratch_ = boundedText(dirScratch_, kMaxDirectoryText);
  const std::string& d = dirScratch_;
  std::chrono::nanoseconds t = elapsed_();
  if (cataloging_) {
    charge(lastEntry_, t - lastAt_);
  } else {
    cataloging_ = true;
    catalogingAt_ = t;
  }
  // Syft reads files directory by directory, so the last entry saves most lookups. A directory that found
  // the map full finds it full again, so a missing entry stays missing.
  if (d == lastDirectory_) {
    if (lastEntry_ != nullptr) {
      ++lastEntry_->Files;
    } else {
      ++unmeasured_;
    }
  } else {
    lastEntry_ = count(d);
    lastDirectory_.assign(d);
  }
  lastAt_ = t;
}

directoryTiming* directoryProfile::timing(const std::string& dir) {
  auto it = directories_.find(dir);
  if (it != directories_.end()) return &it->second;
  if (directories_.size() >= kMaxDirectories) return nullptr;
  return &directories_.emplace(dir, directoryTiming{dir, 0, 0}).first->second;
}

directoryTiming* directoryProfile::count(const std::string& dir) {
  directoryTiming* e = timing(dir);
  if (e != nullptr) {
    ++e->Files;
  } else {
    ++unmeasured_;
  }
  return e;
}

// Without an entry (no file line yet, or no room in the map) the time is counted nowhere.
void directoryProfile::charge(directoryTiming* entry, std::chrono::nanoseconds d) {
  if (entry == nullptr || d.count() <= 0) return;
  entry->Seconds += toSeconds(d);
}

directorySummary directoryProfile::Summarise() {
  std::lock_guard lock(mu_);
  std::chrono::nanoseconds t = elapsed_();
  charge(lastEntry_, t - lastAt_);
  lastAt_ = t;

  directorySummary out;
  if (cataloging_) {
    out.IndexingSeconds = base::RoundTenth(toSeconds(catalogingAt_));
  } else if (indexing_) {
    out.IndexingSeconds = base::RoundTenth(toSeconds(t));
  }
  out.Directories.reserve(directories_.size());
  for (const auto& [dir, e] : directories_) {
    out.Directories.push_back({e.Directory, base::RoundTenth(e.Seconds), e.Files});
  }
  std::sort(out.Directories.begin(), out.Directories.end(),
            [](const directoryTiming& a, const directoryTiming& b) {
              if (a.Seconds != b.Seconds) return a.Seconds > b.Seconds;
              if (a.Files != b.Files) return a.Files > b.Files;
              return a.Directory < b.Directory;
            });
  if (out.Directories.size() > kTopDirectories) out.Directories.resize(kTopDirectories);
  out.Unmeasured = unmeasured_;
  out.LastDirectory = lastDirectory_;
  return out;
}

void logDirectoryProfile(const std::vector<directoryTiming>& directories, int64_t unmeasured,
                         const std::string& lastDirectory, double indexingSeconds) {
  if (indexingSeconds > 0) {
    base::Logf("Scan spent {:.0f}s walking the filesystem before it read its first file", indexingSeconds);
  }
  if (directories.empty()) {
    base::LogLine(
        "No directory timings were collected: the scan never reported a file it was reading, so the whole "
        "of it went on walking the filesystem");
    return;
  }
  base::LogLine("Scan time by directory, most expensive first, as candidates for the exclude list:");
  for (const directoryTiming& d : directories) {
    base::Logf("- {}: {:.0f}s over {} files", d.Directory, d.Seconds, d.Files);
  }
  if (unmeasured > 0) {
    base::Logf("A further {} files were read in directories the profile had no room for", unmeasured);
  }
  if (!lastDirectory.empty()) base::Logf("The last file the scan reported reading was in {}", lastDirectory);
}

}  // namespace orv::scanner::observe
