/*
 * Checks how paths are read from scan lines, cut to directories and charged with time, under a
 * clock moved by hand. The first tests run fixed cases through pathField and directoryPrefix. The
 * profile tests set the clock, then Write, and finish with Summarise, so the order of those steps
 * decides which directory gets which seconds. The last part feeds random lines to both path
 * functions and to slower reference versions, one using RE2 and one splitting the whole path, so a
 * change to the hand-written matching has to keep both pairs equal.
 */
#include "scanner/observe/directory_profile.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/logger.h"
#include "scanner/capture/text.h"

namespace orv::scanner::observe {
namespace {

using namespace std::chrono_literals;

// The function from fn() holds a pointer to this object and reads now on each call, so the clock
// must outlive the profile and stay where it is.
struct fakeClock {
  std::chrono::nanoseconds now{0};
  ElapsedClock fn() {
    return [this] { return now; };
  }
};

// The path is written bare, so barePath reads it; the newline completes the line within the same
// Write.
std::string fileLine(std::string_view path) {
  return "level=trace msg=\"parsing file contents\" path=" + std::string(path) + "\n";
}

// In the say \"hi\" case the first quote found has a backslash before it, so quotedPathBody drops
// its shortcut and steps over each escaped pair until the bare quote ahead of size=3.
TEST(PathField, QuotedAndBareForms) {
  struct Case {
    std::string_view line, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(msg="parsing file contents" path="/usr/lib/a b.so")", "/usr/lib/a b.so"},
           {R"(path="/x/say \"hi\".txt" size=3)", "/x/say \"hi\".txt"},
           {R"(path="/x\ty\n\\z\101\x41\u00e9\U0001F600")", "/x\ty\n\\zAA\xC3\xA9\xF0\x9F\x98\x80"},
           {R"(path="/bad\q")", R"(/bad\q)"},          // undecodable escape: kept as written
           {R"(path="/bad\777")", R"(/bad\777)"},      // octal beyond a byte
           {R"(path="/bad\ud800")", R"(/bad\ud800)"},  // a surrogate is not a character
           {R"(path="/bad\U00110000")", R"(/bad\U00110000)"},
           {R"(path="/bad\x4")", R"(/bad\x4)"},
           {R"(path="/bad\'")", R"(/bad\')"},
           {R"(path="/unterminated\')", R"("/unterminated\')"},  // no closing quote: read as bare
           {"path=\"/raw\xFF\"", "/raw\xEF\xBF\xBD"},            // invalid UTF-8 becomes U+FFFD
           {R"(path=/var/lib/x.db size=12)", "/var/lib/x.db"},
           {R"(path=/a b/c.txt)", "/a b/c.txt"},
           {"path=/a b/c.txt  \t", "/a b/c.txt"},
           {"path=/a/b.txt\r", "/a/b.txt"},
           {R"(path=/a/b.txt k.v-x=1 other=2)", "/a/b.txt"},
           {R"(path=/a/b=c.txt)", "/a/b=c.txt"},
           {R"(path=/a/b.txt 9x=1)", "/a/b.txt 9x=1"},  // not a key name
           {R"(filepath=/nope)", ""},                   // no word boundary
           {R"(file.path=/yes/x)", "/yes/x"},
           {R"(path="")", R"("")"},  // empty quoted value: read as bare
           {R"(no field here)", ""},
           {"path=", ""},
       }) {
    EXPECT_EQ(pathField(c.line), c.want) << c.line;
  }
}

// An empty component uses up a level: "/a//b/c" has separators at 1, 2 and 4 once the leading
// slash is gone, so the third cut leaves "/a//b". The backslash case takes the other branch of
// directoryPrefixInto, and bytes of a broken UTF-8 sequence are replaced one by one.
TEST(DirectoryPrefix, CutsToThreeLevels) {
  struct Case {
    std::string_view path, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/usr/lib/a/x", "/usr/lib/a"},
           {"/usr/lib/x", "/usr/lib"},
           {"/vmlinuz", "/"},
           {"/", "/"},
           {"", "/"},
           {"a/b/c/d/e", "/a/b/c"},
           {"C:\\x\\y\\z", "/C:/x/y"},
           {"/a//b/c", "/a//b"},
           {"//a/b//", "/a"},
           {"/a\tb/c", "/a?b"},
           {"/a\x7f\xC2\x85/c", "/a??"},  // DEL and U+0085 are control characters
           {"/caf\xC3\xA9/x", "/caf\xC3\xA9"},
           {"/bad\xFF\xFE/x", "/bad\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"/trunc\xE2\x82/x", "/trunc\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"/sur\xED\xA0\x80/x", "/sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(directoryPrefix(c.path, 3), c.want) << c.path;
  }
}

// The first file line at 10 s ends the walking time. /usr/lib/a then gets 10 to 12 s and 12 to 20
// s, 10 s in all, and /opt/b gets 20 to 30 s from Summarise. The tie in seconds goes to the
// directory with more files.
TEST(DirectoryProfile, ChargesTimeToTheEarlierFilesDirectory) {
  fakeClock clock;
  directoryProfile p(clock.fn());
  clock.now = 2s;
  (void)p.Write("level=debug msg=\"indexing filetree\" path=/\n");
  clock.now = 10s;
  (void)p.Write(fileLine("/usr/lib/a/x"));
  clock.now = 12s;
  (void)p.Write(fileLine("/usr/lib/a/y"));
  // The last line of this chunk holds the file marker but no path field, so recordFile returns
  // before it touches the clock or any count, and /opt/b stays the directory being charged.
  clock.now = 20s;
  (void)p.Write(fileLine("/opt/b/z") + "some unrelated line\nparsing file contents without a path\n");
  clock.now = 30s;
  directorySummary s = p.Summarise();
  EXPECT_EQ(s.Directories, (std::vector<directoryTiming>{{"/usr/lib/a", 10.0, 2}, {"/opt/b", 10.0, 1}}));
  EXPECT_EQ(s.IndexingSeconds, 10.0);
  EXPECT_EQ(s.LastDirectory, "/opt/b");
  EXPECT_EQ(s.Unmeasured, 0);
}

// With no file line, the walking time runs up to the moment of Summarise, not to the last marker
// line.
TEST(DirectoryProfile, OnlyWalkingCountsAsIndexingUpToTheSummary) {
  fakeClock clock;
  directoryProfile p(clock.fn());
  (void)p.Write("msg=\"indexing filetree\"\nmsg=\"indexing filetree\"\n");
  clock.now = 300s;
  directorySummary s = p.Summarise();
  EXPECT_TRUE(s.Directories.empty());
  EXPECT_EQ(s.IndexingSeconds, 300.0);
  EXPECT_EQ(s.LastDirectory, "");

  // This profile reads the same clock at 300 s but saw no walking marker, so it reports zero.
  directoryProfile idle(clock.fn());
  EXPECT_EQ(idle.Summarise().IndexingSeconds, 0.0);
}

TEST(DirectoryProfile, MapCapAndTopForty) {
  fakeClock clock;
  directoryProfile p(clock.fn());
  std::string out;
  // The bound is inclusive, giving one directory more than the map holds: /d4096 finds it full and
  // counts as unmeasured. Each earlier directory is charged 1 s when the next one's line arrives.
  for (size_t i = 0; i <= directoryProfile::kMaxDirectories; ++i) {
    clock.now += 1s;
    (void)p.Write(fileLine("/d" + std::to_string(i) + "/f"));
  }
  clock.now += 5s;
  (void)p.Write(fileLine("/d0/g"));  // charges the full-map directory nothing, counts in /d0
  directorySummary s = p.Summarise();
  EXPECT_EQ(s.Unmeasured, 1);
  ASSERT_EQ(s.Directories.size(), directoryProfile::kTopDirectories);
  // Every directory got 1 s except the one whose time was lost; ties by files, then by name.
  EXPECT_EQ(s.Directories[0], (directoryTiming{"/d0", 1.0, 2}));
  EXPECT_EQ(s.Directories[1], (directoryTiming{"/d1", 1.0, 1}));
  // Names compare as text, not as numbers, so /d10 comes before /d2.
  EXPECT_EQ(s.Directories[2], (directoryTiming{"/d10", 1.0, 1}));
  EXPECT_EQ(s.LastDirectory, "/d0");
}

TEST(DirectoryProfile, GarbageStaysBounded) {
  fakeClock clock;
  directoryProfile p(clock.fn());
  std::string garbage;
  // 131 is odd, so the product runs through all 256 byte values in every 256 steps, newlines,
  // quotes and invalid UTF-8 among them.
  for (int i = 0; i < 300'000; ++i) garbage.push_back(static_cast<char>((i * 131) % 256));
  (void)p.Write(garbage);
  (void)p.Write(fileLine("/" + std::string(1 << 20, 'x') + "/a/b/c") + "\n");
  (void)p.Write(std::string(1 << 20, '\0'));
  directorySummary s = p.Summarise();
  ASSERT_EQ(s.Directories.size(), 1u);
  EXPECT_EQ(s.Directories[0].Directory.size(), directoryProfile::kMaxDirectoryText);
}

TEST(LogDirectoryProfile, ExactLines) {
  base::LogCapture capture;
  // Halves round to the even digit, so 2.5 prints as 2s. The later calls show what is left out: an
  // empty list ends the log early, and zero or empty arguments drop their lines.
  logDirectoryProfile({{"/usr/lib", 12.4, 3}, {"/opt", 2.5, 1}}, 7, "/opt", 95.3);
  logDirectoryProfile({}, 0, "", 300.0);
  logDirectoryProfile({{"/x", 0.4, 1}}, 0, "", 0);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "Scan spent 95s walking the filesystem before it read its first file",
                "Scan time by directory, most expensive first, as candidates for the exclude list:",
                "- /usr/lib: 12s over 3 files",
                "- /opt: 2s over 1 files",
                "A further 7 files were read in directories the profile had no room for",
                "The last file the scan reported reading was in /opt",
                "Scan spent 300s walking the filesystem before it read its first file",
                "No directory timings were collected: the scan never reported a file it was reading, so the "
                "whole of it went on walking the filesystem",
                "Scan time by directory, most expensive first, as candidates for the exclude list:",
                "- /x: 0s over 1 files",
            }));
}

}  // namespace
}  // namespace orv::scanner::observe

namespace orv::scanner::observe {
namespace {

// directoryPrefix step by step, on the whole mapped path.
std::string printableDirectoryReference(std::string_view path) {
  // Mapping comes before cutting here, the reverse of directoryPrefixInto. Equal results show that
  // replacing characters neither adds nor removes a separator.
  std::string p = printableOnly(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "/";
  p = p.substr(b, p.find_last_not_of('/') - b + 1);
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = p.find('/', from);
    parts.push_back(p.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  // The last part is the file name and is not counted: "usr/lib/x" splits into three parts, k is 2
  // and the result is "/usr/lib". The loop stores at least one part, so the subtraction cannot
  // wrap.
  size_t k = std::min<size_t>(parts.size() - 1, 3);
  if (k < 1) return "/";
  std::string out;
  for (size_t i = 0; i < k; ++i) out += "/" + parts[i];
  return out;
}

// pathField matches its patterns by hand; the patterns themselves, run by RE2, are the reference.
std::string pathFieldByPatterns(std::string_view line) {
  re2::RE2::Options o = capture::LatinOptions();
  static const re2::RE2 quoted(R"re(\bpath="((?:[^"\\]|\\.)*)")re", o);
  static const re2::RE2 bare(R"(\bpath=(.*)$)", o);
  static const re2::RE2 trailing(R"(\s+[A-Za-z_][A-Za-z0-9_.\-]*=.*$)", o);
  // An empty result means either no match or an empty quoted value; both go on to the bare
  // pattern, as in pathField.
  std::string_view q = firstSubmatch(quoted, line);
  if (!q.empty()) {
    if (auto d = base::Unquote(q)) return *d;
    return std::string(q);
  }
  std::string_view b = firstSubmatch(bare, line);
  re2::StringPiece m;
  // m is the whole match and points into b, so the pointer difference is its offset: in "/a/b.txt
  // k.v-x=1" the match starts at 8, which leaves "/a/b.txt".
  if (trailing.Match(b, 0, b.size(), re2::RE2::UNANCHORED, &m, 1)) b = b.substr(0, m.data() - b.data());
  return std::string(capture::TrimSpace(b));
}

TEST(PathField, AgreesWithItsPatternsOnRandomLines) {
  // The pieces join into escaped quotes, unclosed values and near-miss keys. "\v" stops
  // findControlOrSpace yet is no pattern space. No piece holds a real newline, since a line has
  // none.
  const std::vector<std::string_view> pieces = {
      "path=", "path=\"",  "\"",    "\\",      "\\\"", " ",       "\t", "\r",        "\f",
      "\v",    "x",        "/usr",  "a=b",     " k=",  "_k.v-x=", "9=", "filepath=", ".path=",
      "\xFF",  "\xC2\xA0", "\\x41", "\\u00e9", "\\n",  "=",       "-",  "é",         "\0"};
  // A fixed seed makes a failing line come back on every run.
  uint64_t s = 12345;
  for (int i = 0; i < 200'000; ++i) {
    std::string line;
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so higher ones are taken. n
    // runs from 0 to 11, which includes the empty line.
    int n = static_cast<int>((s >> 33) % 12);
    for (int j = 0; j < n; ++j) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      line += pieces[(s >> 33) % pieces.size()];
    }
    ASSERT_EQ(pathField(line), pathFieldByPatterns(line)) << '[' << line << ']';
    // The raw line doubles as a path, so backslashes, control characters and invalid bytes reach
    // both branches of directoryPrefixInto.
    ASSERT_EQ(directoryPrefix(line, 3), printableDirectoryReference(line)) << '[' << line << ']';
  }
}

}  // namespace
}  // namespace orv::scanner::observe
