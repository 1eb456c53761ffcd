/*
 * Exercises four groups of helpers: duration formatting, rounding to tenths, file access and
 * string handling. The pure functions run through small tables or single expectations, while the
 * file tests share a fixture that gives them a temporary directory and then check contents,
 * permission bits and error kinds on the real file system. Reads of special files go through a
 * watchdog, so a reader that waits on a FIFO shows up as a failed expectation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "base/duration.h"
#include "base/files.h"
#include "base/strings.h"
#include "testing/fifo_watchdog.h"
#include "testing/temp_dir.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// Rounding to whole seconds comes before the split into units, so 59'500ms becomes 60 seconds and
// prints as "1m0s", not "60s". Hours are the largest unit: 26h stays "26h0m0s".
TEST(FormatDuration, RoundsHalfAwayAndDropsLeadingZeroUnits) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{{0ms, "0s"},
                                                   {499ms, "0s"},
                                                   {500ms, "1s"},
                                                   {44'500ms, "45s"},
                                                   {44'499ms, "44s"},
                                                   {59'500ms, "1m0s"},
                                                   {60s, "1m0s"},
                                                   {80s, "1m20s"},
                                                   {600s, "10m0s"},
                                                   {3723s, "1h2m3s"},
                                                   {26h, "26h0m0s"},
                                                   {-1'500ms, "-2s"},
                                                   {-61s, "-1m1s"}})
    EXPECT_EQ(FormatDuration(c.in), c.want) << "case " << c.want;
  // The minimum has no positive counterpart in 64 bits, so plain negation would overflow. It is
  // about -9223372036.85 seconds, which rounds to -9223372037: 2562047 hours, 47 minutes and 17
  // seconds.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds::min()), "-2562047h47m17s");
}

TEST(RoundTenth, HalfAwayFromZero) {
  // 1.25 is exact in binary, so this is a true tie; rounding half to even would give 1.2.
  EXPECT_DOUBLE_EQ(RoundTenth(1.25), 1.3);
  EXPECT_DOUBLE_EQ(RoundTenth(-1.25), -1.3);
  EXPECT_DOUBLE_EQ(RoundTenth(2.04), 2.0);
  EXPECT_DOUBLE_EQ(RoundTenth(0), 0);
}

class FilesTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initializer calls tmp_.Path().
  testing::TempDir tmp_{"orv-files"};
  const std::filesystem::path dir_ = tmp_.Path();
};

TEST_F(FilesTest, WriteTruncatesWithMode0644AndReadReturnsTheWholeFile) {
  ASSERT_TRUE(MkdirAll(dir_ / "a" / "b"));
  ASSERT_TRUE(MkdirAll(dir_ / "a" / "b")) << "existing directory is fine";
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  // Group and other write bits are masked out on both sides, so a directory created as 0775 under
  // a looser umask also matches.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);

  auto file = dir_ / "a" / "b" / "f.txt";
  std::string big(200'000, 'z');
  ASSERT_TRUE(WriteFile(file, big));
  // Overwriting 200,000 bytes with five shows the truncation: without it, the read below would
  // return "short" followed by the old z's.
  ASSERT_TRUE(WriteFile(file, "short"));
  auto got = ReadFile(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "short");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(FilesTest, ErrorsCarryThePathAndKind) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));
  EXPECT_NE(missing.error().Text().find("nope"), std::string::npos);

  ASSERT_TRUE(MkdirAll(dir_));
  ASSERT_TRUE(WriteFile(dir_ / "file", "x"));
  // A regular file in the way is an error, both as the final component and as a parent. WriteFile,
  // in turn, does not create a missing parent directory.
  EXPECT_FALSE(MkdirAll(dir_ / "file"));
  EXPECT_FALSE(MkdirAll(dir_ / "file" / "sub"));
  EXPECT_FALSE(WriteFile(dir_ / "missing-dir" / "f", "x"));
}

// A plain blocking open of a FIFO for reading waits for a writer, so the refusal has to come
// without such an open. Symlinks are followed: a link to a regular file reads normally, and a link
// to the FIFO is refused like the FIFO itself.
TEST_F(FilesTest, ReadRegularFileRefusesEverythingElseWithoutWaiting) {
  ASSERT_TRUE(MkdirAll(dir_));
  ASSERT_TRUE(WriteFile(dir_ / "plain", "value\n"));
  std::filesystem::create_symlink(dir_ / "plain", dir_ / "link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(MkdirAll(dir_ / "dir"));
  std::filesystem::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  struct Case {
    std::filesystem::path path;
    const char* want;  // the content, or nullptr for a kInvalid failure
  };
  const std::vector<Case> cases = {
      {dir_ / "plain", "value\n"}, {dir_ / "link", "value\n"},        {dir_ / "fifo", nullptr},
      {dir_ / "link-to-fifo", nullptr}, {dir_ / "dir", nullptr}, {"/dev/null", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = std::string();
    EXPECT_TRUE(testing_support::ReturnsWithoutWaitingOnFifos({dir_ / "fifo"}, [&] { got = ReadRegularFile(c.path); }))
        << c.path << " made the reader wait";
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().Is(Code::kInvalid)) << got.error().Text();
      // The message carries the path as the caller gave it, so link-to-fifo is named rather than
      // its target.
      EXPECT_EQ(got.error().Text(), "read " + c.path.string() + ": not a regular file");
    }
  }
  auto missing = ReadRegularFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));
}

TEST(Strings, TrimSpaceTrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n token \v\f"), "token");
  EXPECT_EQ(TrimSpace("\u00a0\u3000a b\u2028\u0085"), "a b");
  EXPECT_EQ(TrimSpace("\u200bzero-width\u200b"), "\u200bzero-width\u200b") << "U+200B is not white space";
  // A byte that is not valid UTF-8 counts as content and stops the trimming.
  EXPECT_EQ(TrimSpace("  \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Strings, CaseSplitFieldsJoin) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  // Lowering touches ASCII letters alone; the two bytes of U+00C9 come back unchanged.
  EXPECT_EQ(ToLower("AbC-1\xc3\x89"), "abc-1\xc3\x89");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Split keeps empty pieces, so an empty input still gives one. Fields instead merges runs of
  // white space, the no-break space included, and drops empty pieces.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Fields("  a \t b\u00a0c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
}

}  // namespace
}  // namespace orv::base
