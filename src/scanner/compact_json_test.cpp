/*
 * Checks the compact JSON tree against the shared JSON code, which serves as the reference: the
 * same text goes through both, and the sorted compact output must match byte for byte. Inline
 * documents cover numbers, duplicate names, escapes and malformed UTF-8, and the shared SBOM
 * fixtures bring real input through ParseFile. The other tests pin what is refused, which step a
 * file failure is blamed on, the nesting limit and the root kind names.
 */
#include "scanner/compact_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/json.h"

namespace orv::scanner {
namespace {
namespace fs = std::filesystem;

// A write failure is recorded without stopping the test; the caller then compares whatever reached
// out.
std::string sorted(const CompactJson& doc) {
  std::string out;
  auto r = doc.AppendCompactSorted(out);
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

// The compact tree must write exactly what the shared writer writes for the same document.
void expectSameAsSharedWriter(std::string_view text) {
  auto ours = CompactJson::Parse(text);
  // A failed ASSERT leaves only this helper, so the caller's loop goes on to its next document.
  ASSERT_TRUE(ours) << ours.error().Text() << " for " << text.substr(0, 80);
  auto shared = base::ParseJson(text);
  ASSERT_TRUE(shared);
  auto want = base::WriteCompactSorted(shared->Root());
  ASSERT_TRUE(want);
  EXPECT_EQ(sorted(*ours), *want) << text.substr(0, 80);
}

TEST(CompactJson, WritesWhatTheSharedWriterWrites) {
  for (std::string_view text : {
           R"({})", R"([])", R"(null)", R"(true)", R"("x")", R"(-0)", R"(0.1)", R"(1e300)", R"(-9223372036854775808)",
           R"(18446744073709551615)", R"(1.0)", R"(123456789012345678901234567890)",
           R"({"b":1,"a":2,"c":{"z":[1,{"y":null,"x":false}],"a":""}})",
           R"({"dup":1,"a":0,"dup":2})",
           R"({"B":1,"a":2,"_":3,"":4,"é":5})",
           R"({"s":"<a href=\"x\">&amp;</a>\u2028\u0001\ud83d\ude00 tab\t"})",
           "{\"bad\":\"\xff\xfe ok\",\"k\xc3\x28\":1}",
           R"([{"a":[[],[{}]],"b":[1,2,3]},[null]])",
       })
    expectSameAsSharedWriter(text);
}

TEST(CompactJson, MatchesTheSharedWriterOnRealSboms) {
  const fs::path dir = fs::path(ORV_SHARED_DATA_DIR) / "sboms";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    auto text = base::ReadFile(entry.path());
    ASSERT_TRUE(text);
    auto shared = base::ParseJson(*text);
    ASSERT_TRUE(shared);
    auto want = base::WriteCompactSorted(shared->Root());
    ASSERT_TRUE(want);
    // Through the file reader too: the largest fixture spans several read blocks.
    auto ours = CompactJson::ParseFile(entry.path());
    ASSERT_TRUE(ours) << entry.path();
    EXPECT_EQ(sorted(*ours), *want) << entry.path();
    ++seen;
  }
  // A directory without .json files would pass the loop without one comparison, so at least five
  // fixtures must have been seen.
  EXPECT_GE(seen, 5);
}

TEST(CompactJson, RejectsMalformedTextAndTrailingData) {
  for (std::string_view text : {"", " ", "{", R"({"a":})", "[1,]", "{} {}", "{}x", "nul", R"({"a":1}})"}) {
    auto r = CompactJson::Parse(text);
    EXPECT_FALSE(r) << text;
    // error() belongs to a failed result; without this guard a wrongly accepted text would still
    // be asked for one.
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::Code::kInvalid)) << text;
    }
  }
  EXPECT_TRUE(CompactJson::Parse(" {} \n\t"));
}

TEST(CompactJson, FileReaderNamesTheFailingStep) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "orv-compact-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  auto write = [&](std::string_view name, std::string_view text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  EXPECT_EQ(CompactJson::ParseFile(dir / "missing").error().Failed, CompactJson::Step::kOpen);
  // A directory can be opened for reading; it is the read that fails, hence kRead.
  EXPECT_EQ(CompactJson::ParseFile(dir).error().Failed, CompactJson::Step::kRead);
  EXPECT_EQ(CompactJson::ParseFile(write("trunc", R"({"a":[1,2)")).error().Failed, CompactJson::Step::kParse);
  EXPECT_EQ(CompactJson::ParseFile(write("two", "{}\n{}")).error().Failed, CompactJson::Step::kParse);
  // Trailing white space beyond the first read block is fine; anything else there is not.
  std::string padded = "{\"a\":1}" + std::string(3u << 20, ' ') + "\n";
  EXPECT_TRUE(CompactJson::ParseFile(write("padded", padded)));
  EXPECT_FALSE(CompactJson::ParseFile(write("late", padded + "x")));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(CompactJson, DeepNestingIsBoundedNotACrash) {
  // The object counts as one level, so depth - 1 brackets wrap it: nested(3) gives [[{"k":1}]].
  // That makes 10,000 the deepest accepted text and 10,001 the first refused.
  auto nested = [](size_t depth) { return std::string(depth - 1, '[') + "{\"k\":1}" + std::string(depth - 1, ']'); };
  auto doc = CompactJson::Parse(nested(10'000));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(sorted(*doc), nested(10'000));
  auto deeper = CompactJson::Parse(nested(10'001));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(deeper.error().Is(base::Code::kInvalid));
  // Far past the limit the parser must still return an error rather than exhaust the stack.
  EXPECT_FALSE(CompactJson::Parse(std::string(1'000'000, '[')));
}

TEST(CompactJson, RootKindNames) {
  EXPECT_EQ(CompactJson::Parse("[1]")->RootKindName(), "array");
  EXPECT_EQ(CompactJson::Parse("{}")->RootKindName(), "object");
  EXPECT_EQ(CompactJson::Parse("null")->RootKindName(), "null");
  EXPECT_EQ(CompactJson::Parse("2.5")->RootKindName(), "number");
}

}  // namespace
}  // namespace orv::scanner
