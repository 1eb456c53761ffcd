/*
 * Runs the JSON reader, both writers and the typed decoders on literal inputs and compares results
 * and error texts exactly. Most checks follow one path: text goes through ParseJson into a
 * document that owns its values, and a writer or decoder then reads them from Root(), so the
 * document has to stay alive meanwhile. The number and string formatters are also called directly,
 * which reaches values such as infinity that no parsed text can produce. The tests share no state.
 * An ASSERT guards results that are dereferenced later, while an EXPECT lets the remaining cases
 * run.
 */
#include "json/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace orv::json {
namespace {

namespace bjson = boost::json;

// Parses and writes back in one step. A failure comes back as text in place of the output, so a
// mismatch in EXPECT_EQ shows the reason instead of dereferencing an empty result.
std::string compact(std::string_view text, JsonWriteOptions opts = {}) {
  auto doc = ParseJson(text);
  if (!doc) return "parse error: " + doc.error().Text();
  auto out = WriteCompactSorted(doc->Root(), opts);
  return out ? *out : "write error: " + out.error().Text();
}

// The error text takes the place of the number on failure, so a case that unexpectedly fails
// prints why.
std::string dbl(double d) {
  std::string out;
  auto r = AppendJsonDouble(out, d);
  return r ? out : "error: " + r.error().Text();
}

// The cases sit on both sides of each switch in notation: 1e20 is written out and 1e21 is not,
// 1e-6 is plain and 1e-7 is not. 9007199254740993.0 is 2^53 + 1, which no double holds; the
// literal itself already rounds to the even neighbour 9007199254740992 before the formatter sees
// it. Negative zero keeps its sign.
TEST(JsonDouble, ShortestFormPlainInsideTheRangeExponentOutside) {
  struct Case { double in; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {600, "600"}, {12.3, "12.3"}, {0.1, "0.1"}, {0, "0"}, {-0.0, "-0"}, {1, "1"}, {-2.5, "-2.5"},
           {1e20, "100000000000000000000"}, {123456789012345680000.0, "123456789012345680000"},
           {1e21, "1e+21"}, {1.5e21, "1.5e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.25e-7, "1.25e-7"},
           {-1e-7, "-1e-7"}, {1e300, "1e+300"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
           {0.30000000000000004, "0.30000000000000004"}, {9007199254740993.0, "9007199254740992"},
           {3.14159, "3.14159"}})
    EXPECT_EQ(dbl(c.in), c.want) << c.want;
}

TEST(JsonDouble, NonFiniteIsAnError) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    auto r = AppendJsonDouble(out, d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::Code::kInvalid));
  }
  // Built by hand because the parser refuses numbers beyond double range. The infinity sits behind
  // a valid element, so the error has to travel out of a container already partly written.
  bjson::value inf = std::numeric_limits<double>::infinity();
  auto w = WriteCompactSorted(bjson::array{1, inf});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "json: unsupported value: +Inf");
  // A reader that keeps numbers as doubles cannot hold 1e999: it is refused when parsing.
  for (std::string_view text : {R"({"a":1e999})", "-1e400", "[1E+309]"}) {
    auto doc = ParseJson(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().Text(), "invalid JSON: number out of range");
  }
}

TEST(JsonString, EscapesMarkupSeparatorsControlsAndInvalidUtf8) {
  struct Case { std::string in; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {"a<b", R"("a\u003cb")"},
           {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
           {"q\"b\\s", R"("q\"b\\s")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
           {std::string("nul\0x", 5), R"("nul\u0000x")"},
           {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
           {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
           {"bad\xff", R"("bad\ufffd")"},
           {"\xc3", R"("\ufffd")"},                        // truncated sequence
           {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong slash
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
           {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
           {"\xe2\x80", R"("\ufffd\ufffd")"},
           {"", R"("")"}}) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonCompactSorted, SortsMembersAtEveryDepthAndKeepsTheLastDuplicate) {
  // The second b replaces the first, so 2 survives, and the empty name sorts ahead of every other.
  // Objects inside arrays are sorted too, while array elements keep their order.
  EXPECT_EQ(compact(R"( {"b": 1, "a": {"z": [3, {"y": null, "x": true}], "B": "s"}, "b": 2, "": false} )"),
            R"({"":false,"a":{"B":"s","z":[3,{"x":true,"y":null}]},"b":2})");
  // Byte order: upper case before lower case, and bytes above 0x7f after ASCII.
  EXPECT_EQ(compact(R"({"\u00e9":1,"z":2,"Z":3,"_":4})"), "{\"Z\":3,\"_\":4,\"z\":2,\"\u00e9\":1}");
  EXPECT_EQ(compact("[]"), "[]");
  EXPECT_EQ(compact("{}"), "{}");
  EXPECT_EQ(compact(R"({"a":[],"b":{},"c":[[]]})"), R"({"a":[],"b":{},"c":[[]]})");
  EXPECT_EQ(compact("null"), "null");
  EXPECT_EQ(compact(R"("x&y")"), R"("x\u0026y")");
  EXPECT_EQ(compact(R"({"k<":"\u2028"})"), R"({"k\u003c":"\u2028"})");
}

TEST(JsonCompactSorted, NumbersAsDoublesReadsEveryNumberAsADouble) {
  JsonWriteOptions asDoubles{.NumbersAsDoubles = true};
  // The text -0 comes out as 0, unlike the double -0.0, which is printed as -0.
  // 12345678901234567890 keeps only the digits needed to identify its double and is padded with
  // zeros to 12345678901234567000.
  EXPECT_EQ(compact("[1, -0, 1.0, 1e21, 1e-7, 12345678901234567890, 9007199254740993, 1E2, 0.5]", asDoubles),
            "[1,0,1,1e+21,1e-7,12345678901234567000,9007199254740992,100,0.5]");
  // Without the option integers stay exact.
  EXPECT_EQ(compact("[9007199254740993, 18446744073709551615, -9223372036854775808, 1.0]"),
            "[9007199254740993,18446744073709551615,-9223372036854775808,1]");
}

TEST(JsonParse, LongNumbersAreRoundedCorrectlyAndWriteBackToAFixedPoint) {
  // Boost 1.81 alone reads this 56-digit integer one unit in the last place off.
  std::string_view number = "44444444444444444444444444444444444444444444441107945678";
  std::string text = "{\"schema\":" + std::string(number) + "}";
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc);
  double want = 0;
  // from_chars rounds correctly and serves as the reference for the parser's result.
  std::from_chars(number.data(), number.data() + number.size(), want);
  EXPECT_EQ(doc->Root().at("schema").as_double(), want);
  auto first = WriteCompactSorted(doc->Root(), {.NumbersAsDoubles = true});
  ASSERT_TRUE(first);
  // The temporary document lives until the end of the full expression, long enough for the writer,
  // whose result is a string of its own.
  auto second = WriteCompactSorted(ParseJson(*first)->Root(), {.NumbersAsDoubles = true});
  EXPECT_EQ(*second, *first);
  // Plain, extreme and underflowing numbers read as from_chars reads them.
  for (std::string_view n : {"0.1", "1.7976931348623157e308", "123456789012345678901234567890", "4.9e-324", "1e-400"}) {
    auto parsed = ParseJson(n);
    ASSERT_TRUE(parsed) << n;
    // The starting zero matters for 1e-400: from_chars reports it as out of range and leaves the
    // target unmodified, so the expected value is this 0.
    double exact = 0;
    std::from_chars(n.data(), n.data() + n.size(), exact);
    // to_number converts from whichever numeric kind the parser chose, where as_double would
    // accept only a double.
    EXPECT_EQ(parsed->Root().to_number<double>(), exact) << n;
  }
}

TEST(JsonCompactSorted, InvalidUtf8InKeysAndValuesBecomesReplacementCharacter) {
  EXPECT_EQ(compact("{\"k\xff\":\"v\xfe\"}"), R"({"k\ufffd":"v\ufffd"})");
}

TEST(JsonIndented, RecordOrderTwoSpacesEmptyContainersInline) {
  bjson::object report;
  report["scanner_version"] = "1.5.3";
  report["timeout_minutes"] = 60;
  report["debug"] = false;
  report["excludes"] = bjson::array{"/proc", "a<b"};
  bjson::object attempt;
  attempt["attempt"] = 1;
  attempt["elapsed_seconds"] = 600.0;
  attempt["command"] = nullptr;
  attempt["tasks"] = bjson::array{};
  attempt["gc"] = bjson::object{};
  attempt["seconds"] = 12.3;
  attempt["ratio"] = 0.1;
  // The array takes a copy of attempt, so members added to attempt after this line would not show
  // in the report.
  report["attempts"] = bjson::array{attempt};
  auto out = WriteIndented(report);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"({
  "scanner_version": "1.5.3",
  "timeout_minutes": 60,
  "debug": false,
  "excludes": [
    "/proc",
    "a\u003cb"
  ],
  "attempts": [
    {
      "attempt": 1,
      "elapsed_seconds": 600,
      "command": null,
      "tasks": [],
      "gc": {},
      "seconds": 12.3,
      "ratio": 0.1
    }
  ]
})");
  EXPECT_EQ(*WriteIndented(bjson::array{}), "[]");
  EXPECT_EQ(*WriteIndented(bjson::value(1e21)), "1e+21");
}

TEST(JsonParse, FirstValueOnlyWhenAskedAndErrorsAreInvalid) {
  auto first = ParseFirstJson(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*WriteCompactSorted(first->Root()), R"({"a":1})");

  EXPECT_TRUE(ParseJson(" \n{\"a\":1}\t\r\n "));
  EXPECT_TRUE(ParseJson("123"));
  auto whole = ParseJson(R"({"a":1} trailing garbage)");
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().Is(base::Code::kInvalid));

  // The last entry is an escaped lone surrogate, which is an error, whereas raw invalid bytes
  // inside a string are accepted.
  for (std::string_view bad : {"", "   ", "{", "[1,]", "{\"a\" 1}", "nul", "\"\\ud800\""}) {
    auto r = ParseFirstJson(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::Code::kInvalid)) << bad;
    }
  }
  EXPECT_EQ(ParseFirstJson("").error().Text(), "invalid JSON: unexpected end of JSON input");
}

TEST(JsonParse, DeepNestingUpToTheLimitParsesWritesAndDrops) {
  // Beyond the limit a clear error, however deep: the parser must never run off the stack.
  for (size_t depth : {kJsonMaxDepth + 1, size_t{5'000'000}}) {
    std::string tooDeep(depth, '[');
    tooDeep.append(depth, ']');
    auto refused = ParseJson(tooDeep);
    ASSERT_FALSE(refused) << depth;
    EXPECT_TRUE(refused.error().Is(base::Code::kInvalid));
    EXPECT_NE(refused.error().Text().find("depth"), std::string::npos) << refused.error().Text();
  }

  // One less than the limit, because the object in the middle adds a level: 9,999 arrays plus one
  // object make exactly 10,000.
  constexpr int kDepth = static_cast<int>(kJsonMaxDepth) - 1;
  std::string text(kDepth, '[');
  text += "{\"k\":1}";
  text.append(kDepth, ']');
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc) << doc.error().Text();
  auto out = WriteCompactSorted(doc->Root());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
  // Indented output grows with the square of the depth, so a shallower tree shows it does not recurse.
  std::string medium = std::string(5000, '[') + std::string(5000, ']');
  // At 5,000 levels the indentation alone takes about 50 million bytes; at the full limit it would
  // be about 200 million.
  auto indented = WriteIndented(ParseJson(medium)->Root());
  ASSERT_TRUE(indented);
  EXPECT_TRUE(indented->starts_with("[\n  [\n    [\n      ["));
  EXPECT_TRUE(indented->ends_with("]\n    ]\n  ]\n]"));
  // The innermost pair is empty and stays inline. Its parent is at level 4998 counted from zero,
  // so the bracket closing it stands after 2 * 4998 spaces.
  EXPECT_NE(indented->find("[]\n" + std::string(2 * 4998, ' ') + "]\n"), std::string::npos);

  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "0";
  objects.append(kDepth, '}');
  auto deepObjects = ParseJson(objects);
  ASSERT_TRUE(deepObjects);
  EXPECT_EQ(*WriteCompactSorted(deepObjects->Root()), objects);
}

TEST(JsonDecode, CaseInsensitiveNamesTypesNullAndAbsentLists) {
  auto doc = ParseJson(R"({"Token":"t1","PORT":8241,"debug":true,"ratio":0.5,"Names":["a",null],
                           "empty":[],"nulled":null,"extra":{"x":1},"TOKEN":"t2"})");
  ASSERT_TRUE(doc);
  std::string token = "unset";
  int port = 0;
  bool debug = false;
  double ratio = 0;
  // Only nulled starts with a list, so the test can tell null, which clears it, from an absent
  // member, which leaves the target as it was.
  std::optional<std::vector<std::string>> names, empty, nulled = std::vector<std::string>{"x"}, absent;
  // The decoder keeps a pointer into the document, so doc has to outlive it.
  JsonObjectDecoder d(doc->Root(), "config");
  d.String("token", token).Int("port", port).Bool("Debug", debug).Double("ratio", ratio);
  d.StringList("names", names).StringList("empty", empty).StringList("nulled", nulled).StringList("absent", absent);
  ASSERT_TRUE(d.Finish()) << d.Finish().error().Text();
  EXPECT_EQ(token, "t2");  // the last matching member wins
  EXPECT_EQ(port, 8241);
  EXPECT_TRUE(debug);
  EXPECT_EQ(ratio, 0.5);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(nulled);
  EXPECT_FALSE(absent);
  ASSERT_NE(d.Raw("EXTRA"), nullptr);
  EXPECT_TRUE(d.Raw("extra")->is_object());
  EXPECT_EQ(d.Raw("nulled"), nullptr);
}

TEST(JsonDecode, WrongTypesFailAndLeaveTargetsAlone) {
  auto doc = ParseJson(R"({"s":1,"i":"2","f":1.5,"e":1e2,"big":3000000000,"b":"true","l":"x","le":[1],"n":null})");
  ASSERT_TRUE(doc);
  const bjson::object& o = doc->Root().get_object();
  std::string s = "keep";
  int i = 7;
  bool b = false;
  std::int64_t big = 0;
  std::optional<std::vector<std::string>> l;
  // The text names the JSON type found, the field and the type wanted.
  EXPECT_EQ(DecodeString(o, "s", s).error().Text(), "json: cannot unmarshal number into field s of type string");
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(DecodeInt(o, "i", i));
  EXPECT_FALSE(DecodeInt(o, "f", i));
  EXPECT_FALSE(DecodeInt(o, "e", i));    // exponent syntax is not an integer
  EXPECT_FALSE(DecodeInt(o, "big", i));  // out of range for int
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(DecodeInt(o, "big", big));
  EXPECT_EQ(big, 3000000000);
  EXPECT_TRUE(DecodeInt(o, "n", i));  // null leaves a scalar alone
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(DecodeBool(o, "b", b));
  EXPECT_FALSE(DecodeStringList(o, "l", l));
  // A number as element fails the whole list, although a null element would be read as an empty
  // string.
  EXPECT_FALSE(DecodeStringList(o, "le", l));
  EXPECT_FALSE(l);

  // The decoder keeps the first failure but goes on filling the rest.
  std::string later;
  auto doc2 = ParseJson(R"({"a":1,"b":"ok"})");
  JsonObjectDecoder d(doc2->Root(), "x");
  // The number in a fails the first call, yet the chain goes on and fills later; the error
  // surfaces only in Finish.
  d.String("a", s).String("b", later);
  EXPECT_FALSE(d.Finish());
  EXPECT_EQ(later, "ok");

  auto arr = ParseJson("[1]");
  EXPECT_EQ(JsonObjectDecoder(arr->Root(), "config").Finish().error().Text(),
            "json: cannot unmarshal array into config");
  auto null = ParseJson("null");
  // Null counts as an object without members, so it succeeds where the array above is refused.
  EXPECT_TRUE(JsonObjectDecoder(null->Root(), "config").Finish());
}

}  // namespace
}  // namespace orv::json
