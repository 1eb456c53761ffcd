#include "json/compact_json.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "json/compact_json_internal.h"
#include "json/json.h"
#include "testing/temp_dir.h"

namespace orv::json {
namespace {

// What the general-purpose tree and writer give for text, or the parse error.
std::string viaGeneralTree(std::string_view text, bool asDoubles) {
  auto doc = ParseJson(text);
  if (!doc) return "error: " + doc.error().Text();
  auto out = WriteCompactSorted(doc->Root(), JsonWriteOptions{.NumbersAsDoubles = asDoubles});
  return out ? *out : "error: " + out.error().Text();
}

CompactJson::WriteOptions options(bool asDoubles, std::span<const CompactJson::ListFilter> filters = {},
                                  int threads = 1) {
  CompactJson::WriteOptions o;
  o.NumbersAsDoubles = asDoubles;
  o.Filters = filters;
  o.Threads = threads;
  return o;
}

// Documents of splitAtLeast bytes or more are cut for several writers.
CompactJsonTuning splitFrom(std::size_t splitAtLeast) {
  CompactJsonTuning t;
  t.WriteSplitAtLeast = splitAtLeast;
  return t;
}

std::string viaCompactTree(std::string_view text, bool asDoubles) {
  auto doc = CompactJson::Parse(text);
  if (!doc) return "error: " + doc.error().Text();
  std::string out;
  if (auto r = doc->AppendCompactSorted(out, options(asDoubles)); !r) return "error: " + r.error().Text();
  return out;
}

TEST(CompactJson, WritesWhatTheGeneralTreeWritesInBothNumberModes) {
  for (std::string_view text : std::initializer_list<std::string_view>{
           R"({"b":1,"a":{"z":[1,2,{"y":null,"x":true}],"c":false},"A":"",  "":0})",
           // Repeated names: the last value wins, wherever it stands.
           R"({"k":1,"j":2,"k":{"n":3},"k":[4]})",
           // Numbers: plain integers copied; -0, long integers, fractions and exponents as doubles.
           R"([0,7,-7,123456789012345,1234567890123456,9007199254740993,-9223372036854775808,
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
    EXPECT_FALSE(viaCompactTree(text, true).starts_with("error")) << text;
  }
}

// -0 is a double of its own: a reader that keeps numbers as doubles reads -0 however it is spelt, and
// its shortest form that reads back the same is -0. A reader that keeps integers (the general tree, as
// Boost reads it) holds the integer 0.
TEST(CompactJson, NegativeZeroStaysNegativeAsADouble) {
  struct Case {
    std::string_view text, asDoubles, asIntegers;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"-0", "-0", "0"},
           {"[-0,0,-0.0,-0e0,-0E+5,-0.000]", "[-0,0,-0,-0,-0,-0]", "[0,0,-0,-0,-0,-0]"},
           {R"({"n":-0})", R"({"n":-0})", R"({"n":0})"},
           // Underflow to zero keeps the sign too.
           {"[-1e-400,1e-400]", "[-0,0]", "[-0,0]"},
       }) {
    EXPECT_EQ(viaCompactTree(c.text, true), c.asDoubles) << c.text;
    EXPECT_EQ(viaCompactTree(c.text, false), c.asIntegers) << c.text;
    EXPECT_EQ(viaGeneralTree(c.text, false), c.asIntegers) << c.text;
  }
}

TEST(CompactJson, MatchesTheGeneralWriterOnRealSboms) {
  const std::filesystem::path dir = std::filesystem::path(ORV_TEST_DATA_DIR) / "sboms";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    auto text = base::ReadFile(entry.path());
    ASSERT_TRUE(text);
    auto general = ParseJson(*text);
    ASSERT_TRUE(general);
    for (bool asDoubles : {false, true}) {
      auto want = WriteCompactSorted(general->Root(), {.NumbersAsDoubles = asDoubles});
      ASSERT_TRUE(want);
      auto ours = CompactJson::ParseFile(entry.path(), false);
      ASSERT_TRUE(ours) << entry.path();
      std::string got;
      ASSERT_TRUE(ours->AppendCompactSorted(got, options(asDoubles)));
      EXPECT_EQ(got, *want) << entry.path();
    }
    ++seen;
  }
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
    EXPECT_TRUE(doc.error().Is(base::Code::kInvalid));
    // The general parser refuses the same texts.
    EXPECT_FALSE(ParseJson(c.text)) << c.text;
  }
  for (std::string_view text : {"{", R"({"a":})", "{} {}", "{}x", "nul", R"({"a":1}})"}) {
    EXPECT_FALSE(CompactJson::Parse(text)) << text;
    EXPECT_FALSE(ParseJson(text)) << text;
  }
  EXPECT_TRUE(CompactJson::Parse(" {} \n\t"));
  // Only the first value counts when asked so; a number alone ends where its syntax ends, whatever
  // follows it.
  struct First { std::string_view text, written, number; };
  for (const First& c : std::initializer_list<First>{{R"({"a":1}{"b":2} trailing)", R"({"a":1})", ""},
                                                     {"12-3", "12", "12"},
                                                     {"1e5e", "100000", "1e5"},
                                                     {"-0.5.5", "-0.5", "-0.5"},
                                                     {R"("x"y")", R"("x")", ""}}) {
    auto first = CompactJson::ParseFirst(c.text);
    ASSERT_TRUE(first) << c.text << ": " << first.error().Text();
    std::string out;
    ASSERT_TRUE(first->AppendCompactSorted(out));
    EXPECT_EQ(out, c.written) << c.text;
    EXPECT_EQ(first->Root().NumberText(), c.number) << c.text;
  }
}

TEST(CompactJson, DeepNestingIsAClearErrorNeverAStackOverflow) {
  for (std::size_t depth : {kJsonMaxDepth + 1, std::size_t{100'000}, std::size_t{5'000'000}}) {
    std::string text(depth, '[');
    text.append(depth, ']');
    auto doc = CompactJson::Parse(text);
    ASSERT_FALSE(doc) << depth;
    EXPECT_EQ(doc.error().Text(), "invalid JSON: exceeded max depth");
  }
  std::string objects;
  for (std::size_t i = 0; i + 1 < kJsonMaxDepth; ++i) objects += "{\"a\":";
  objects += "[]";
  for (std::size_t i = 0; i + 1 < kJsonMaxDepth; ++i) objects += "}";
  auto doc = CompactJson::Parse(objects);
  ASSERT_TRUE(doc) << doc.error().Text();
}

// A container keeps a small count in its own node and a large one beside its children: sizes around
// the boundary read and write back the same.
TEST(CompactJson, ContainersOfEverySizeReadBack) {
  for (std::size_t n : {0, 1, 2, 14, 15, 16, 17, 100}) {
    std::string array = "[", object = "{";
    for (std::size_t i = 0; i < n; ++i) {
      array += (i > 0 ? "," : "") + std::to_string(i);
      object += fmt::format(R"({}"k{:03}":[{}])", i > 0 ? "," : "", i, i);
    }
    array += "]";
    object += "}";
    for (const std::string& text : {array, object, "[" + array + "," + object + "]"}) {
      auto doc = CompactJson::Parse(text);
      ASSERT_TRUE(doc) << text;
      std::string out;
      ASSERT_TRUE(doc->AppendCompactSorted(out));
      EXPECT_EQ(out, text);
    }
    auto a = CompactJson::Parse(array);
    auto o = CompactJson::Parse(object);
    ASSERT_EQ(a->Root().Size(), n);
    ASSERT_EQ(o->Root().Size(), n);
    if (n > 0) {
      EXPECT_EQ(a->Root()[n - 1].NumberText(), std::to_string(n - 1));
      EXPECT_EQ(o->Root().MemberName(n - 1), fmt::format("k{:03}", n - 1));
      EXPECT_EQ(o->Root().Find(fmt::format("k{:03}", n - 1))[0].NumberText(), std::to_string(n - 1));
    }
  }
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
  EXPECT_FALSE(list[2].Find("id").Exists());
  EXPECT_EQ(root.StringMember("name"), "nA");
  EXPECT_EQ(root.StringMember("num"), "");  // not a string
  EXPECT_EQ(root.Find("num").NumberText(), "-1.5e3");
  EXPECT_FALSE(root.Find("missing").Exists());
  EXPECT_TRUE(root.Find("missing").IsNull());

  std::vector<bool> keep = {true, false, false, true};
  std::vector<bool> none = {false, false};
  std::vector<CompactJson::ListFilter> filters = {{list.Id(), &keep}, {root.Find("other").Id(), &none}};
  std::string out;
  ASSERT_TRUE(doc->AppendCompactSorted(out, options(true, filters)));
  EXPECT_EQ(out, R"({"list":[{"id":"a"},{"id":"d"}],"name":"nA","num":-1500,"other":[]})");

  std::string pieces;
  int calls = 0;
  ASSERT_TRUE(doc->WriteCompactSortedTo(
      [&](std::string_view piece) -> base::Result<> {
        pieces += piece;
        ++calls;
        return {};
      },
      options(true, filters)));
  EXPECT_EQ(pieces, out);
  EXPECT_EQ(calls, 1);
}

TEST(CompactJson, SeveralWritersGiveTheSameTextAsOne) {
  // One big list (split inside it) and two big strings (split between members), each with and without
  // filtered elements before the split.
  std::string list = R"({"meta":{"b":1,"a":[]},"list":[)";
  constexpr std::size_t kElements = 100'000;
  for (std::size_t i = 0; i < kElements; ++i) {
    if (i > 0) list += ',';
    list += R"({"id":")" + std::to_string(i) + R"(","n":)" + std::to_string(i % 7) + "}";
  }
  list += R"(],"z":null})";
  std::string strings = R"({"b":")" + std::string(3u << 20, 'b') + R"(","a":")" + std::string(3u << 20, 'a') +
                        R"(","c":[1,2]})";
  for (const std::string* text : {&list, &strings}) {
    auto doc = CompactJson::Parse(*text);
    ASSERT_TRUE(doc);
    CompactJson::Value big = doc->Root().Find("list");
    // sparse: most parts hold no written element, and the part after such a part still needs its comma.
    std::vector<bool> everyThird(kElements), lastTenth(kElements), sparse(kElements);
    for (std::size_t i = 0; i < kElements; ++i) {
      everyThird[i] = i % 3 != 0;
      lastTenth[i] = i >= kElements - kElements / 10;
      sparse[i] = i % 5000 == 5;
    }
    for (const std::vector<bool>* keep :
         std::initializer_list<const std::vector<bool>*>{nullptr, &everyThird, &lastTenth, &sparse}) {
      std::vector<CompactJson::ListFilter> filters;
      if (keep != nullptr) filters.push_back({big.Id(), keep});
      std::string one;
      ASSERT_TRUE(doc->AppendCompactSorted(one, options(true, filters)));
      for (int threads : {2, 3, 4, 8}) {
        // Parts as the defaults give them, and hundreds of small parts with threads held back by the
        // write-ahead limit.
        for (bool small : {false, true}) {
          CompactJsonTuning t = splitFrom(1 << 20);
          if (small) {
            t.PartBytes = 4096;
            t.WriteAhead = 0;
          }
          std::string several;
          ASSERT_TRUE(CompactJsonInternals::WriteCompactSortedTo(
              *doc,
              [&](std::string_view piece) -> base::Result<> {
                several += piece;
                return {};
              },
              options(true, filters, threads), t));
          ASSERT_EQ(several.size(), one.size()) << threads << " small " << small;
          EXPECT_TRUE(several == one) << threads << " threads, small " << small << ", first difference at "
                                      << std::mismatch(one.begin(), one.end(), several.begin()).first - one.begin();
        }
      }
    }
  }
}

TEST(CompactJson, SeveralWritersStopWhenTheSinkFails) {
  std::string text = "[";
  for (int i = 0; i < 200'000; ++i) text += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\"";
  text = R"({"list":)" + text + "]}";
  auto doc = CompactJson::Parse(text);
  ASSERT_TRUE(doc);
  std::string one;
  ASSERT_TRUE(doc->AppendCompactSorted(one, options(true)));
  for (int threads : {2, 8}) {
    for (std::size_t failAt : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
      CompactJsonTuning t = splitFrom(0);
      t.PartBytes = 1024;  // a thousand parts: the writers wait for the sink most of the time
      t.WriteAhead = 0;
      std::string got;
      std::size_t calls = 0;
      auto r = CompactJsonInternals::WriteCompactSortedTo(
          *doc,
          [&](std::string_view piece) -> base::Result<> {
            if (calls++ == failAt) return base::Fail("disk full");
            got += piece;
            return {};
          },
          options(true, {}, threads), t);
      ASSERT_FALSE(r) << threads << " " << failAt;
      EXPECT_EQ(r.error().Text(), "disk full");
      EXPECT_EQ(calls, failAt + 1);
      EXPECT_TRUE(one.starts_with(got)) << threads << " " << failAt;
    }
  }
}

// A document shaped like Syft's: three long lists of objects with short lists of objects inside, the
// text `extra` gives put into some elements.
std::string sbomLike(std::size_t n, const std::function<std::string(std::size_t)>& extra = nullptr) {
  std::string t = R"({"schema":{"version":"16"},"artifacts":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) t += i % 3 == 0 ? ",\n  " : ",";
    t += R"({"id":"a)" + std::to_string(i) + R"(","name":"n\u0041)" + std::to_string(i % 50) +
         R"(","locations":[{"path":"/p"},{"path":"/q","layer":[]}],"metadata":{"k":)" + std::to_string(i) +
         R"(,"k":-1.5e3,"\u0073ize":7}, "cpes":[{"cpe":"c"},{"cpe":"d"}])";
    if (extra) t += extra(i);
    t += "}";
  }
  t += R"(],"artifactRelationships":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) t += ",";
    t += R"({"parent":"a)" + std::to_string(i) + R"(","child":"f)" + std::to_string(i) + R"(","type":"contains"})";
  }
  t += R"(],"files":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) t += ",";
    t += R"({"id":"f)" + std::to_string(i) + R"(","digests":[{"algorithm":"sha1","value":"x"},{"algorithm":"sha256"}]})";
  }
  t += R"(],"source":{"id":"s","type":"directory"}})";
  return t;
}

// Parse options with the knobs tests turn.
struct ParseWith {
  CompactJson::ParseOptions opts;
  CompactJsonTuning tuning;
};

// Any text parsed on threads.
ParseWith parallel(int threads, std::size_t* takenOver = nullptr) {
  ParseWith o;
  o.opts.Threads = threads;
  o.tuning.ParseSplitAtLeast = 0;
  o.tuning.TakenOver = takenOver;
  return o;
}

// Splits at every "},{", however short the list.
ParseWith everywhere(int threads) {
  ParseWith o = parallel(threads);
  o.tuning.ListAtLeast = 0;
  return o;
}

// Whether the main parse took over a helper's work, with the helpers beginning every stretch first.
bool helpersUsed(std::string_view text, int threads) {
  std::size_t taken = 0;
  ParseWith p = parallel(threads, &taken);
  p.tuning.HelpersFirst = true;
  return CompactJsonInternals::ParseText(text, false, p.opts, p.tuning) && taken > 0;
}

// The written text, or the error, of text parsed with opts.
std::string viaOptions(std::string_view text, bool firstOnly, const ParseWith& p) {
  auto doc = CompactJsonInternals::ParseText(text, firstOnly, p.opts, p.tuning);
  if (!doc) return "error: " + doc.error().Text();
  std::string out;
  if (auto r = doc->AppendCompactSorted(out, options(false)); !r) return "error: " + r.error().Text();
  return out;
}

TEST(CompactJson, ParallelParseGivesTheSameTree) {
  struct Case {
    std::string name;
    std::string text;
    bool takesOver;  // the helpers' work is used
  };
  std::vector<Case> cases;
  cases.push_back({"plain", sbomLike(3000), true});
  // Text that looks like element boundaries inside strings, and names that need decoding.
  cases.push_back({"boundaries in strings", sbomLike(3000, [](std::size_t i) {
                     return i % 2 == 0 ? R"(,"note":"},{}, {\"id\":1},{ ] } ]","\u006eote2":"},\n{ [")" : "";
                   }), true});
  // Repeated names keep their last value wherever the elements are parsed.
  cases.push_back({"repeated names", sbomLike(3000, [](std::size_t i) { return R"(,"id":)" + std::to_string(i % 4); }), true});
  // Elements that are not objects, and a long list that is the root.
  std::string list = "[";
  for (int i = 0; i < 5000; ++i) list += i % 5 == 0 ? R"(7,"s",[],{"a":{"b":[{"c":1},{"c":2}]}},)" : R"({"x":[{"y":1},{"y":2}]},)";
  list += "null]";
  cases.push_back({"root list", list, true});
  // A list long enough that the stack holding its elements moves to mapped memory and grows there.
  std::string longList = "[";
  for (int i = 0; i < 400000; ++i) longList += R"({"a":1},)";
  longList += "{}]";
  cases.push_back({"long list", longList, true});
  // Short lists only: nothing to split.
  cases.push_back({"short lists", R"({"a":[{"b":1},{"b":2}],"c":[{},{}]})", false});
  for (const Case& c : cases) {
    std::string want = viaOptions(c.text, false, {});
    ASSERT_FALSE(want.starts_with("error")) << c.name << ": " << want;
    for (int threads : {2, 3, 4, 8}) {
      std::string got = viaOptions(c.text, false, parallel(threads));
      EXPECT_EQ(got.size(), want.size()) << c.name << ", " << threads << " threads";
      EXPECT_TRUE(got == want) << c.name << ", " << threads << " threads";
      ParseWith first = parallel(threads);
      first.tuning.HelpersFirst = true;
      EXPECT_TRUE(viaOptions(c.text, false, first) == want)
          << c.name << ", " << threads << " threads, helpers first";
      EXPECT_EQ(helpersUsed(c.text, threads), c.takesOver) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(CompactJson, ParallelParseGivesTheSameErrors) {
  const std::string good = sbomLike(3000);
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases;
  auto at = [&](double f) {
    std::size_t p = static_cast<std::size_t>(static_cast<double>(good.size()) * f);
    return good.find(R"("id")", p) + 1;  // just inside a string, in an element of some list
  };
  for (double f : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    std::string pos = std::to_string(f);
    cases.push_back({"truncated at " + pos, good.substr(0, static_cast<std::size_t>(static_cast<double>(good.size()) * f))});
    std::string broken = good;
    broken.insert(at(f) - 1, "!");
    cases.push_back({"syntax error at " + pos, broken});
    std::string escape = good;
    escape.insert(at(f), "\\x");
    cases.push_back({"bad escape at " + pos, escape});
    std::string control = good;
    control.insert(at(f), "\t");
    cases.push_back({"control character at " + pos, control});
    std::string huge = good;
    huge.insert(at(f) - 1, R"("n":1e999,)");
    cases.push_back({"number out of range at " + pos, huge});
    std::string deep = good;
    deep.insert(at(f) - 1, R"("deep":)" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + ",");
    cases.push_back({"too deep at " + pos, deep});
  }
  cases.push_back({"extra data", good + R"( [{"a":1},{"a":2}])"});
  for (const Case& c : cases) {
    std::string want = viaOptions(c.text, false, {});
    ASSERT_TRUE(want.starts_with("error: invalid JSON")) << c.name << ": " << want.substr(0, 80);
    for (int threads : {2, 4, 8})
      EXPECT_EQ(viaOptions(c.text, false, parallel(threads)), want) << c.name << ", " << threads << " threads";
  }
  // Small texts split wherever they allow.
  for (std::string_view text : std::initializer_list<std::string_view>{
           R"([{"a":1},{"a":2},{"a":3}])", R"([{"a":1},{"a":2},{"a":3})", R"([{"a":1},{"a":2},{"a":3},])",
           R"({"l":[{"a":[{"b":1},{"b":2}]},{"a":2}],"m":[{},{}]})", R"([{},{},{"x":"},{"},{}] [{},{}])",
           R"([{"a":1},{"a":2}]] )", R"([{"a":1},  {"a":1e999},{}])", R"([[{},{}],{},{"a":[1,]}])",
           R"({"a":[{},{"b":{}},{"c":[{},{}]}],"a":[{},{"z":"é"}]})"}) {
    for (bool firstOnly : {false, true}) {
      std::string want = viaOptions(text, firstOnly, {});
      for (int threads : {2, 3, 8})
        EXPECT_EQ(viaOptions(text, firstOnly, everywhere(threads)), want) << text << ", " << threads << " threads";
    }
  }
  // Only the first value counts, however much of the rest the helpers parsed.
  std::string trailing = R"({"a":1} )" + good + " " + good;
  EXPECT_EQ(viaOptions(trailing, true, parallel(4)), R"({"a":1})");
}

TEST(CompactJson, ParallelParseKeepsTheDepthLimit) {
  // A long list nested `outer` levels deep, one of whose last elements nests `inner` levels more: the
  // limit holds for the whole depth, though a helper sees only the elements.
  auto nested = [](std::size_t outer, std::size_t inner) {
    std::string deep = std::string(inner, '[') + std::string(inner, ']');
    std::string t = std::string(outer, '[') + "[";
    for (int i = 0; i < 20000; ++i) t += (i > 0 ? ",{\"e\":" : "{\"e\":") + (i == 19000 ? deep : "[]") + "}";
    return t + "]" + std::string(outer, ']');
  };
  for (std::size_t outer : {std::size_t{0}, kJsonMaxDepth - 30, kJsonMaxDepth - 22, kJsonMaxDepth - 21, kJsonMaxDepth - 20}) {
    std::string text = nested(outer, 20);
    std::string want = viaOptions(text, false, {});
    for (int threads : {2, 4}) {
      EXPECT_EQ(viaOptions(text, false, parallel(threads)).substr(0, 200), want.substr(0, 200)) << outer << ", " << threads;
      if (outer == 0) {
        EXPECT_TRUE(helpersUsed(text, threads));
      }
    }
    EXPECT_EQ(want.starts_with("error"), outer + 22 > kJsonMaxDepth) << outer << ": " << want.substr(0, 60);
  }
}

TEST(CompactJson, ParseFileNamesTheStepThatFailed) {
  testing::TempDir dir("orv-compact-json");
  const std::string path = (dir.Path() / "doc.json").string();
  // A file whose end falls right at a page boundary: the parser reads past the last byte only into zeros.
  std::string big = "{\"k\":\"" + std::string(4096 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 4096u);
  for (std::string_view text : {std::string_view(big), std::string_view(R"({"a":[1,"x"]} trailing)")}) {
    ASSERT_TRUE(base::WriteFile(path, text));
    auto doc = CompactJson::ParseFile(path, true);
    ASSERT_TRUE(doc) << doc.error().Err.Text();
    std::string out;
    ASSERT_TRUE(doc->AppendCompactSorted(out));
    EXPECT_EQ(out, viaGeneralTree(text.substr(0, text.find(" trailing")), false));
  }
  auto trailing = CompactJson::ParseFile(path, false);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Failed, CompactJson::Step::kParse);

  ASSERT_TRUE(base::WriteFile(path, R"({"a":)"));
  auto truncated = CompactJson::ParseFile(path, true);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Failed, CompactJson::Step::kParse);
  EXPECT_EQ(truncated.error().Err.Text(), "invalid JSON: unexpected end of JSON input");

  std::filesystem::remove(path);
  auto missing = CompactJson::ParseFile(path, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Failed, CompactJson::Step::kOpen);
  EXPECT_TRUE(missing.error().Err.Is(base::Code::kNotFound));
  EXPECT_EQ(CompactJson::ParseFile("/", true).error().Failed, CompactJson::Step::kRead);

  // A large file read in pieces on several threads gives what one read gives.
  std::string large = sbomLike(4000);
  ASSERT_TRUE(base::WriteFile(path, large));
  ParseWith four = parallel(4);
  auto whole = CompactJsonInternals::ParseFile(path, false, four.opts, four.tuning);
  ASSERT_TRUE(whole) << whole.error().Err.Text();
  std::string out;
  ASSERT_TRUE(whole->AppendCompactSorted(out));
  EXPECT_TRUE(out == viaOptions(large, false, {}));

  // Trailing white space far beyond the value is fine; anything else there is not.
  std::string padded = "{\"a\":1}" + std::string(3u << 20, ' ') + "\n";
  ASSERT_TRUE(base::WriteFile(path, padded));
  EXPECT_TRUE(CompactJson::ParseFile(path, false));
  ASSERT_TRUE(base::WriteFile(path, padded + "x"));
  EXPECT_FALSE(CompactJson::ParseFile(path, false));
  EXPECT_TRUE(CompactJson::ParseFile(path, true));
}

// A large file is mapped, a small one read, a text copied: the tree reads the same from each, on one
// thread or several, and writes it back unchanged.
TEST(CompactJson, MappedReadAndCopiedInputsGiveTheSameTree) {
  testing::TempDir dir("orv-compact-json");
  const std::string path = (dir.Path() / "doc.json").string();
  std::string large = R"({"list":[)";
  for (int i = 0; i < 60000; ++i) large += (i > 0 ? R"(,{"id":")" : R"({"id":")") + std::to_string(i) + std::string(40, 'a' + i % 26) + R"("})";
  large += R"(],"z":"end"})";
  ASSERT_GT(large.size(), 2 * CompactJsonTuning{}.MapAtLeast);
  const std::string small = R"({"list":[{"id":"0aaaa"}],"z":"end"})";
  CompactJsonTuning split;
  split.ParseSplitAtLeast = 0;
  split.ListAtLeast = 1024;
  split.WriteSplitAtLeast = 0;
  struct Case {
    const char* name;
    const std::string& text;
    bool file;
    int threads;
  };
  for (const Case& c : std::initializer_list<Case>{{"large file", large, true, 1},
                                                   {"large file, several threads", large, true, 4},
                                                   {"small file", small, true, 1},
                                                   {"large text", large, false, 4}}) {
    base::Result<CompactJson> doc = base::Fail("not parsed");
    if (c.file) {
      ASSERT_TRUE(base::WriteFile(path, c.text));
      auto parsed = CompactJsonInternals::ParseFile(path, false, {.Threads = c.threads}, split);
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Err.Text();
      doc = std::move(*parsed);
    } else {
      doc = CompactJsonInternals::ParseText(c.text, false, {.Threads = c.threads}, split);
      ASSERT_TRUE(doc) << c.name;
    }
    {
      CompactJson::Value list = doc->Root().Find("list");
      ASSERT_TRUE(list.Exists()) << c.name;
      const std::size_t last = list.Size() - 1;
      EXPECT_EQ(list[last].StringMember("id"), std::to_string(last) + std::string(c.text == small ? 4 : 40, 'a' + last % 26))
          << c.name;
      EXPECT_EQ(doc->Root().StringMember("z"), "end") << c.name;
      EXPECT_EQ(doc->InputText(), c.text) << c.name;
      std::string out;
      ASSERT_TRUE(CompactJsonInternals::WriteCompactSortedTo(
          *doc,
          [&](std::string_view piece) -> base::Result<> {
            out += piece;
            return {};
          },
          options(false, {}, c.threads), split))
          << c.name;
      EXPECT_TRUE(out == c.text) << c.name;
    }
  }
}

// A large file is mapped, not read, and the tree points into it: a file truncated while the tree lives
// would end the process with SIGBUS where the tree reads lost pages. It must be an error instead.
TEST(CompactJson, AFileTruncatedUnderTheTreeIsAnErrorNotACrash) {
  testing::TempDir dir("orv-compact-json");
  const std::string path = (dir.Path() / "doc.json").string();
  std::string text = R"({"list":[)";
  for (int i = 0; i < 40000; ++i) text += (i > 0 ? R"(,{"id":")" : R"({"id":")") + std::string(40, 'a' + i % 26) + R"("})";
  text += "]}";
  ASSERT_GT(text.size(), CompactJsonTuning{}.MapAtLeast);
  for (int threads : {1, 4}) {
    ASSERT_TRUE(base::WriteFile(path, text));
    auto doc = CompactJson::ParseFile(path, false);
    ASSERT_TRUE(doc) << doc.error().Err.Text();
    CompactJson::Value list = doc->Root().Find("list");
    ASSERT_EQ(list.Size(), 40000u);
    EXPECT_EQ(list[39999].StringMember("id"), std::string(40, 'a' + 39999 % 26));
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    // Lost pages read as zeros, and the document says it cannot be written.
    EXPECT_EQ(list[39999].StringMember("id").find_first_not_of('\0'), std::string_view::npos);
    std::string out;
    auto r = doc->AppendCompactSorted(out, options(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "json: input: the file shrank while it was in use");
    CompactJsonTuning split;
    split.WriteSplitAtLeast = 0;
    auto parts = CompactJsonInternals::WriteCompactSortedTo(
        *doc, [](std::string_view) -> base::Result<> { return {}; }, options(true, {}, threads), split);
    ASSERT_FALSE(parts) << threads;
    EXPECT_EQ(parts.error().Text(), "json: input: the file shrank while it was in use");
  }
}

// Only the trees' own mappings are guarded: a bus error anywhere else goes on to the handler that was
// there before (a sanitizer's, which reports it and exits) or ends the process with SIGBUS, as before.
TEST(CompactJsonDeathTest, ABusErrorElsewhereStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kSurvived = 100;  // and 101.. for a step that failed before the fault
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/orv_compact_json_XXXXXX";
        int fd = mkstemp(tmpl);
        std::string big(2u << 20, ' ');
        big[0] = '1';
        if (fd < 0 || write(fd, big.data(), big.size()) != static_cast<ssize_t>(big.size())) _exit(kSurvived + 1);
        auto doc = CompactJson::ParseFile(tmpl, false);  // a guarded mapping exists
        if (!doc) _exit(kSurvived + 2);
        auto* p = static_cast<volatile char*>(mmap(nullptr, big.size(), PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(fd, 0) != 0) _exit(kSurvived + 3);
        unlink(tmpl);
        (void)p[1u << 20];
        _exit(kSurvived);
      },
      [](int status) {
        if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS;
        return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) < kSurvived;
      },
      "");
}

TEST(CompactJson, KindNames) {
  struct Case { std::string_view text, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"[1]", "array"}, {"{}", "object"}, {"null", "null"}, {"2.5", "number"}, {"false", "bool"}, {"\"\"", "string"}})
    EXPECT_EQ(CompactJson::KindName(CompactJson::Parse(c.text)->Root().GetKind()), c.want);
}

}  // namespace
}  // namespace orv::json
