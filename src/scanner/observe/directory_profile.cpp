#include "scanner/observe/directory_profile.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <functional>

#include "base/duration.h"
#include "base/logger.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "scanner/capture/finder.h"
#include "scanner/capture/text.h"

namespace orv::scanner::observe {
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
    if (auto decoded = base::Unquote(*quoted)) {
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
    if (auto decoded = base::Unquote(*quoted)) return std::move(*decoded);
    return std::string(*quoted);
  }
  return std::string(barePath(line, first));
}

std::string printableOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = 0;
    const int width = base::DecodeRune(s, 0, r);
    const size_t n = width == 0 ? 1 : static_cast<size_t>(width);
    if (width == 0) {
      // A byte that starts no valid sequence.
      base::AppendRune(out, base::kReplacementChar);
    } else if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      out.push_back('?');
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
