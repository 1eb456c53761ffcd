/*
 * Checks CompactJson mostly against the general-purpose JSON tree: the same text goes through
 * ParseJson and WriteCompactSorted on one side and CompactJson on the other, and the outputs must
 * match byte for byte. Two helpers turn either route into one string, folding errors in as text.
 * Other tests compare with literal output and error texts, or a two-thread write with a
 * single-thread one. Some need the disk: SBOM files under ORV_SHARED_DATA_DIR, and a temporary
 * file in /tmp.
 */
#include "base/compact_json.h"

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace orv::base {
namespace {

// What the general-purpose tree and writer give for text, or the parse error.
std::string viaGeneralTree(std::string_view text, bool asDoubles) {
  auto doc = ParseJson(text);
  if (!doc) return "error: " + doc.error().Text();
  auto out = WriteCompactSorted(doc->Root(), JsonWriteOptions{.NumbersAsDoubles = asDoubles});
  return out ? *out : "error: " + out.error().Text();
}

// The span does not own its filters, and each filter points at a vector of flags, so both have to
// outlive the write that uses these options.
CompactJson::WriteOptions options(bool asDoubles, std::span<const CompactJson::ListFilter> filters = {},
                                  int threads = 1, std::size_t splitAtLeast = 0) {
  CompactJson::WriteOptions o;
  o.NumbersAsDoubles = asDoubles;
  o.Filters = filters;
  o.Threads = threads;
  o.SplitAtLeast = splitAtLeast;
  return o;
}

// Uses the same "error: " prefix as viaGeneralTree, so the two strings can be compared directly
// whether or not the text parses.
std::string viaCompactTree(std::string_view text, bool asDoubles) {
  auto doc = CompactJson::Parse(text);
  if (!doc) return "error: " + doc.error().Text();
  std::string out;
  // On failure the error replaces whatever may already have been appended to out, so partial text
  // never reaches a comparison.
  if (auto r = doc->AppendCompactSorted(out, options(asDoubles)); !r) return "error: " + r.error().Text();
  return out;
}

TEST(CompactJson, WritesWhatTheGeneralTreeWritesInBothNumberModes) {
  for (std::string_view text : std::initializer_list<std::string_view>{
           R"({"b":1,"a":{"z":[1,2,{"y":null,"x":true}],"c":false},"A":"",  "":0})",
           // Repeated names: the last value wins, wherever it stands.
           R"({"k":1,"j":2,"k":{"n":3},"k":[4]})",
           // Numbers: plain integers copied; -0, long integers, fractions and exponents as doubles.
           R"([0,-0,7,-7,123456789012345,1234567890123456,9007199254740993,-9223372036854775808,
               9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,
               123456789012345678901234567890,1.5,-0.0,0.1,1e21,1E+21,1e-7,12.5e-1,1e-400,
               100000000000000000000,0.000001])",
           // Escapes decoded and written in the one escaped form; markup and separators escaped.
           R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u0041\ud83d\ude00", "<&>", "\u2028\u2029", "tab\u0009", "\u0000"])",
           // Invalid UTF-8 kept when reading, written as U+FFFD; valid multi-byte text as it stands.
           "[\"\xff\xfe\",\"caf\xc3\xa9\",\"\xe2\x80\xa8\",\"\xed\xa0\x80\",\"\xc3\"]",
           // Escaped member names sort by their decoded bytes.
           R"({"\u0062":1,"a\u0000":2,"a":3,"\u00e9":4,"z":5})",
           " \t\n[ ] ", "{}", "null", "true", "\"s\"", "-12", "[[[]],{},[{}]]", "1e300", "1.0",
           R"({"B":1,"a":2,"_":3,"":4,"é":5})",
           R"({"s":"<a href=\"x\">&amp;</a>\u2028\u0001\ud83d\ude00 tab\t"})",
           "{\"bad\":\"\xff\xfe ok\",\"k\xc3\x28\":1}"}) {
    for (bool asDoubles : {false, true})
      EXPECT_EQ(viaCompactTree(text, asDoubles), viaGeneralTree(text, asDoubles)) << text << " doubles " << asDoubles;
    // Two equal error strings would satisfy the comparison above, so this makes sure the text was
    // really parsed and written.
    EXPECT_FALSE(viaCompactTree(text, true).starts_with("error")) << text;
  }
}

TEST(CompactJson, MatchesTheGeneralWriterOnRealSboms) {
  const std::filesystem::path dir = std::filesystem::path(ORV_SHARED_DATA_DIR) / "sboms";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    auto text = ReadFile(entry.path());
    ASSERT_TRUE(text);
    auto general = ParseJson(*text);
    ASSERT_TRUE(general);
    for (bool asDoubles : {false, true}) {
      auto want = WriteCompactSorted(general->Root(), {.NumbersAsDoubles = asDoubles});
      ASSERT_TRUE(want);
      // The false asks for strict reading, where anything but white space after the value is an
      // error. The file is parsed afresh for each number mode, while the general tree is reused.
      auto ours = CompactJson::ParseFile(entry.path(), false);
      ASSERT_TRUE(ours) << entry.path();
      std::string got;
      ASSERT_TRUE(ours->AppendCompactSorted(got, options(asDoubles)));
      EXPECT_EQ(got, *want) << entry.path();
    }
    ++seen;
  }
  // Without a minimum count, an empty directory would let the loop run zero times and the test
  // pass having compared nothing.
  EXPECT_GE(seen, 5);
}

TEST(CompactJson, RefusesWhatIsNotOneValidValue) {
  struct Case { std::string_view text, error; };
  for (const Case& c : std::initializer_list<Case>{
           {"", "invalid JSON: unexpected end of JSON input"},
           {"   ", "invalid JSON: unexpected end of JSON input"},
           {R"({"a":[1,2)", "invalid JSON: unexpected end of JSON input"},
           {R"({"a":"text)", "invalid JSON: unexpected end of JSON input"},
           {"tru", "invalid JSON: unexpected end of JSON input"},
           {R"({"n":1e999})", "invalid JSON: number out of range"},
           {"[-1e400]", "invalid JSON: number out of range"},
           {"[1] [2]", "invalid JSON: extra data"},
           {R"({"a" 1})", "invalid JSON: syntax error at byte 5"},
           {"[1,]", "invalid JSON: syntax error at byte 3"},
           {"[01]", "invalid JSON: syntax error at byte 2"},
           {"[1.]", "invalid JSON: syntax error at byte 3"},
           {"[\"a\tb\"]", "invalid JSON: syntax error at byte 3"},
           {R"(["\x"])", "invalid JSON: syntax error at byte 3"},
           {R"(["\ud800"])", "invalid JSON: syntax error at byte 8"},
           {R"(["\udc00"])", "invalid JSON: illegal leading surrogate"},
           {R"(["\ud800\u0041"])", "invalid JSON: illegal trailing surrogate"},
           {"[nul]", "invalid JSON: syntax error at byte 1"},
       }) {
    auto doc = CompactJson::Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().Text(), c.error) << c.text;
    EXPECT_TRUE(doc.error().Is(Code::kInvalid));
    // The general parser refuses the same texts.
    EXPECT_FALSE(ParseJson(c.text)) << c.text;
  }
  // These only have to be refused by both parsers; the wording of the error is left open.
  for (std::string_view text : {"{", R"({"a":})", "{} {}", "{}x", "nul", R"({"a":1}})"}) {
    EXPECT_FALSE(CompactJson::Parse(text)) << text;
    EXPECT_FALSE(ParseJson(text)) << text;
  }
  EXPECT_TRUE(CompactJson::Parse(" {} \n\t"));
  // Only the first value counts when asked so.
  auto first = CompactJson::ParseFirst(R"({"a":1}{"b":2} trailing)");
  ASSERT_TRUE(first) << first.error().Text();
  std::string out;
  ASSERT_TRUE(first->AppendCompactSorted(out));
  EXPECT_EQ(out, R"({"a":1})");
}

TEST(CompactJson, DeepNestingIsAClearErrorNeverAStackOverflow) {
  // The first depth is one level past the limit and checks the boundary. The huge ones make sure
  // the parser gives up at the limit instead of descending once per bracket.
  for (std::size_t depth : {kJsonMaxDepth + 1, std::size_t{100'000}, std::size_t{5'000'000}}) {
    std::string text(depth, '[');
    text.append(depth, ']');
    auto doc = CompactJson::Parse(text);
    ASSERT_FALSE(doc) << depth;
    EXPECT_EQ(doc.error().Text(), "invalid JSON: exceeded max depth");
  }
  std::string objects;
  // The loop adds kJsonMaxDepth - 1 objects and the inner array is the last level, so the text is
  // nested exactly to the limit and must still be accepted. With a limit of 4 it would be three
  // objects around [].
  for (std::size_t i = 0; i + 1 < kJsonMaxDepth; ++i) objects += "{\"a\":";
  objects += "[]";
  for (std::size_t i = 0; i + 1 < kJsonMaxDepth; ++i) objects += "}";
  auto doc = CompactJson::Parse(objects);
  ASSERT_TRUE(doc) << doc.error().Text();
}

TEST(CompactJson, ReadsMembersAndLeavesOutFilteredElements) {
  auto doc = CompactJson::Parse(R"({"list":[{"id":"a"},{"id":"b","id":"c"},3,{"id":"d"}],"name":"n\u0041",
                                   "other":[1,2],"num":-1.5e3})");
  ASSERT_TRUE(doc);
  CompactJson::Value root = doc->Root();
  CompactJson::Value list = root.Find("list");
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.Size(), 4u);
  EXPECT_EQ(list[1].StringMember("id"), "c");  // the last of repeated names
  EXPECT_EQ(list[1].MemberName(0), "id");
  // Element 2 is the number 3. Looking up a member in something that is not an object gives a
  // missing value, not a failure.
  EXPECT_FALSE(list[2].Find("id").Exists());
  EXPECT_EQ(root.StringMember("name"), "nA");
  EXPECT_EQ(root.StringMember("num"), "");  // not a string
  EXPECT_EQ(root.Find("num").NumberText(), "-1.5e3");
  EXPECT_FALSE(root.Find("missing").Exists());
  // A missing member also counts as null, so IsNull alone does not show that a member is present;
  // Exists does.
  EXPECT_TRUE(root.Find("missing").IsNull());

  // One flag per element, by position: true keeps it. Here the elements with ids "a" and "d" stay,
  // while the object with the repeated id and the bare 3 are left out.
  std::vector<bool> keep = {true, false, false, true};
  std::vector<bool> none = {false, false};
  std::vector<CompactJson::ListFilter> filters = {{list.Id(), &keep}, {root.Find("other").Id(), &none}};
  std::string out;
  ASSERT_TRUE(doc->AppendCompactSorted(out, options(true, filters)));
  // A list whose elements are all filtered out is still written, as []. The number -1.5e3 comes
  // out as -1500 because this write uses the doubles mode.
  EXPECT_EQ(out, R"({"list":[{"id":"a"},{"id":"d"}],"name":"nA","num":-1500,"other":[]})");

  std::string pieces;
  int calls = 0;
  ASSERT_TRUE(doc->WriteCompactSortedTo(
      [&](std::string_view piece) -> Result<> {
        pieces += piece;
        ++calls;
        return {};
      },
      options(true, filters)));
  EXPECT_EQ(pieces, out);
  // With one thread the whole text of this small document reaches the callback in a single piece.
  EXPECT_EQ(calls, 1);
}

TEST(CompactJson, TwoWritersGiveTheSameTextAsOne) {
  // One big list (split inside it) and two big strings (split between members), each with and without
  // filtered elements before the split.
  std::string list = R"({"meta":{"b":1,"a":[]},"list":[)";
  // An element such as {"id":"12345","n":3} takes 21 bytes with its comma, so the unfiltered list
  // is about 2 MB, well above the 1 MiB passed as SplitAtLeast below.
  constexpr std::size_t kElements = 100'000;
  for (std::size_t i = 0; i < kElements; ++i) {
    if (i > 0) list += ',';
    list += R"({"id":")" + std::to_string(i) + R"(","n":)" + std::to_string(i % 7) + "}";
  }
  list += R"(],"z":null})";
  // Each string is 3 MiB, again above the split size. "b" stands before "a" in the source, so the
  // writers also have to produce the members in an order other than the one they were read in.
  std::string strings = R"({"b":")" + std::string(3u << 20, 'b') + R"(","a":")" + std::string(3u << 20, 'a') +
                        R"(","c":[1,2]})";
  for (const std::string* text : {&list, &strings}) {
    auto doc = CompactJson::Parse(*text);
    ASSERT_TRUE(doc);
    CompactJson::Value big = doc->Root().Find("list");
    std::vector<bool> everyThird(kElements), lastTenth(kElements);
    for (std::size_t i = 0; i < kElements; ++i) {
      // everyThird drops elements 0, 3, 6 and so on and keeps the other two thirds. lastTenth
      // keeps only 90,000 to 99,999, so all the surviving output comes from the end of the list.
      everyThird[i] = i % 3 != 0;
      lastTenth[i] = i >= kElements - kElements / 10;
    }
    // The null entry stands for a write without any filter.
    for (const std::vector<bool>* keep : std::initializer_list<const std::vector<bool>*>{nullptr, &everyThird, &lastTenth}) {
      std::vector<CompactJson::ListFilter> filters;
      if (keep != nullptr) filters.push_back({big.Id(), keep});
      std::string one;
      ASSERT_TRUE(doc->AppendCompactSorted(one, options(true, filters)));
      std::string two;
      ASSERT_TRUE(doc->WriteCompactSortedTo(
          [&](std::string_view piece) -> Result<> {
            two += piece;
            return {};
          },
          options(true, filters, 2, 1 << 20)));
      // The sizes must agree before the next line runs: std::mismatch is given no end for the
      // second string and would read past it if it were shorter. Comparing inside EXPECT_TRUE
      // keeps megabytes of text out of a failure message.
      ASSERT_EQ(two.size(), one.size());
      EXPECT_TRUE(two == one) << "first difference at " << std::mismatch(one.begin(), one.end(), two.begin()).first - one.begin();
    }
  }
}

// A ParseFile error carries both the step that failed and the underlying error. The test reuses
// one temporary path, so each check depends on what the last write or unlink left there.
TEST(CompactJson, ParseFileNamesTheStepThatFailed) {
  char tmpl[] = "/tmp/orv_compact_json_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // mkstemp is needed only for a unique, existing file; later writes go by path, so the descriptor
  // is closed at once.
  close(fd);
  std::string path = tmpl;
  // A file whose end falls right at a page boundary: the parser reads past the last byte only into zeros.
  std::string big = "{\"k\":\"" + std::string(4096 - 8, 'x') + "\"}";
  // Six bytes before the 4088 x's and two after them make exactly 4096.
  ASSERT_EQ(big.size(), 4096u);
  for (std::string_view text : {std::string_view(big), std::string_view(R"({"a":[1,"x"]} trailing)")}) {
    ASSERT_TRUE(WriteFile(path, text));
    auto doc = CompactJson::ParseFile(path, true);
    ASSERT_TRUE(doc) << doc.error().Err.Text();
    std::string out;
    ASSERT_TRUE(doc->AppendCompactSorted(out));
    // The first text has no " trailing", so find returns npos and substr keeps all of it; the
    // second is cut back to its JSON value.
    EXPECT_EQ(out, viaGeneralTree(text.substr(0, text.find(" trailing")), false));
  }
  // The file still holds the loop's second text. The lenient read accepted it, and the strict one
  // must now fail while parsing because of the extra word.
  auto trailing = CompactJson::ParseFile(path, false);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Failed, CompactJson::Step::kParse);

  // Lenient reading ignores only what follows a complete first value; a value that is cut short
  // remains an error.
  ASSERT_TRUE(WriteFile(path, R"({"a":)"));
  auto truncated = CompactJson::ParseFile(path, true);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Failed, CompactJson::Step::kParse);
  EXPECT_EQ(truncated.error().Err.Text(), "invalid JSON: unexpected end of JSON input");
  unlink(path.c_str());

  // The path was unlinked just above, so opening it fails with not found.
  auto missing = CompactJson::ParseFile(path, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Failed, CompactJson::Step::kOpen);
  EXPECT_TRUE(missing.error().Err.Is(Code::kNotFound));
  // A directory can be opened for reading but not read, which makes "/" a simple way to reach the
  // read step's failure.
  EXPECT_EQ(CompactJson::ParseFile("/", true).error().Failed, CompactJson::Step::kRead);

  // Trailing white space far beyond the value is fine; anything else there is not.
  std::string padded = "{\"a\":1}" + std::string(3u << 20, ' ') + "\n";
  ASSERT_TRUE(WriteFile(path, padded));
  EXPECT_TRUE(CompactJson::ParseFile(path, false));
  // The stray x lies more than 3 MiB after the value, so the strict mode has to look through the
  // entire tail to find it.
  ASSERT_TRUE(WriteFile(path, padded + "x"));
  EXPECT_FALSE(CompactJson::ParseFile(path, false));
  EXPECT_TRUE(CompactJson::ParseFile(path, true));
  unlink(path.c_str());
}

// Each parsed document is a temporary that lives until the end of its full expression, long enough
// for Root and GetKind to use it.
TEST(CompactJson, KindNames) {
  struct Case { std::string_view text, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"[1]", "array"}, {"{}", "object"}, {"null", "null"}, {"2.5", "number"}, {"false", "bool"}, {"\"\"", "string"}})
    EXPECT_EQ(CompactJson::KindName(CompactJson::Parse(c.text)->Root().GetKind()), c.want);
}

}  // namespace
}  // namespace orv::base
