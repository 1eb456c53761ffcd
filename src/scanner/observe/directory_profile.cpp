#include "scanner/observe/directory_profile.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/duration.h"
#include "base/logger.h"
#include "scanner/capture/text.h"

namespace orv::scanner::observe {
namespace {

const re2::RE2& quotedPathPattern() {
  static const re2::RE2 p(R"re(\bpath="((?:[^"\\]|\\.)*)")re", capture::LatinOptions());
  return p;
}

const re2::RE2& barePathPattern() {
  static const re2::RE2 p(R"(\bpath=(.*)$)", capture::LatinOptions());
  return p;
}

const re2::RE2& trailingFieldsPattern() {
  static const re2::RE2 p(R"(\s+[A-Za-z_][A-Za-z0-9_.\-]*=.*$)", capture::LatinOptions());
  return p;
}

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
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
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
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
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

std::string pathField(std::string_view line) {
  // Both patterns need "path=", so a line without it is settled by one search.
  if (line.find("path=") == std::string_view::npos) return {};
  std::string_view quoted = firstSubmatch(quotedPathPattern(), line);
  if (!quoted.empty()) {
    if (auto decoded = unquoteBody(quoted)) return std::move(*decoded);
    return std::string(quoted);
  }
  std::string_view bare = firstSubmatch(barePathPattern(), line);
  re2::StringPiece trailing;
  if (trailingFieldsPattern().Match(bare, 0, bare.size(), re2::RE2::UNANCHORED, &trailing, 1)) {
    bare = bare.substr(0, static_cast<size_t>(trailing.data() - bare.data()));
  }
  return std::string(capture::TrimSpace(bare));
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
  std::string p = printableOnly(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v(p);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // Parts are separated by single slashes, empty parts included; the last part is the file's own name.
  int parts = 1 + static_cast<int>(std::count(v.begin(), v.end(), '/'));
  int k = std::min(parts - 1, depth);
  if (k < 1) return "/";
  size_t end = 0;
  for (int i = 0; i < k; ++i) end = v.find('/', i == 0 ? 0 : end + 1);
  return "/" + std::string(v.substr(0, end));
}

directoryProfile::directoryProfile(ElapsedClock elapsed) : elapsed_(std::move(elapsed)) {}

std::unique_ptr<directoryProfile> newDirectoryProfile(std::chrono::steady_clock::time_point start) {
  return std::make_unique<directoryProfile>(SinceStart(start));
}

capture::WriteResult directoryProfile::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  splitter_.split(chunk, [this](std::string_view line) { record(line); });
  return {chunk.size(), std::nullopt};
}

void directoryProfile::record(std::string_view line) {
  if (line.find("indexing filetree") != std::string_view::npos) {
    indexing_ = true;
    return;
  }
  if (line.find("parsing file contents") == std::string_view::npos) return;
  std::string p = pathField(line);
  if (p.empty()) return;
  std::string d = boundedText(directoryPrefix(p, kDepth), kMaxDirectoryText);
  std::chrono::nanoseconds t = elapsed_();
  if (cataloging_) {
    charge(lastDirectory_, t - lastAt_);
  } else {
    cataloging_ = true;
    catalogingAt_ = t;
  }
  count(d);
  lastDirectory_ = std::move(d);
  lastAt_ = t;
}

directoryTiming* directoryProfile::timing(const std::string& dir) {
  auto it = directories_.find(dir);
  if (it != directories_.end()) return &it->second;
  if (directories_.size() >= kMaxDirectories) return nullptr;
  return &directories_.emplace(dir, directoryTiming{dir, 0, 0}).first->second;
}

void directoryProfile::count(const std::string& dir) {
  if (directoryTiming* e = timing(dir)) {
    ++e->Files;
  } else {
    ++unmeasured_;
  }
}

void directoryProfile::charge(const std::string& dir, std::chrono::nanoseconds d) {
  if (dir.empty() || d.count() <= 0) return;
  if (directoryTiming* e = timing(dir)) e->Seconds += toSeconds(d);
}

directorySummary directoryProfile::Summarise() {
  std::lock_guard lock(mu_);
  std::chrono::nanoseconds t = elapsed_();
  charge(lastDirectory_, t - lastAt_);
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
