/*
 * Checks the exceptions code by building exceptions in memory, rendering them with
 * buildExceptionsYAML and reading the text back, so no file is written here. One test compares the
 * exact text, while the others look at what a parser sees. The text goes through yaml-cpp and,
 * where it is valid UTF-8, also through a strict YAML 1.2 reader, because the two can disagree on
 * odd characters. The in-list parser and the equality functions are tested directly.
 */
#include "falco/exceptions.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/strings.h"
#include "testing/strict_yaml.h"

namespace orv::falco {
namespace {

using Strings = std::vector<std::string>;

// Pins the layout byte for byte: indentation, key order and the final newline. The name is quoted
// because it contains a colon followed by a space, which a plain YAML scalar cannot hold.
TEST(Exceptions, BuiltinOnlyFileIsExact) {
  EXPECT_EQ(buildExceptionsYAML(builtinExceptions()),
            "-   rule: Read sensitive file untrusted\n"
            "    exceptions:\n"
            "        -   name: \"-1: Orvane SBOM generation\"\n"
            "            fields:\n"
            "                -   proc.name\n"
            "                -   proc.exepath\n"
            "                -   proc.pexepath\n"
            "            comps:\n"
            "                -   =\n"
            "                -   glob\n"
            "                -   glob\n"
            "            values:\n"
            "                -   [syft, /opt/orvane-scanner-*/syft, /opt/orvane-scanner-*/orvane-scanner]\n"
            "    override:\n"
            "        exceptions: append\n");
}

// What a reader of the file sees for one entry.
struct Entry {
  std::string name;
  Strings fields, comps;
  // Kept as a node because an element may be a single string or, for an "in" condition, a nested
  // list.
  YAML::Node tuple;
};

// Returns pairs in file order rather than a map, so a test can check block order and would notice
// a rule that got two blocks.
std::vector<std::pair<std::string, std::vector<Entry>>> readBack(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<Entry>>> out;
  YAML::Node doc = YAML::Load(text);
  for (const YAML::Node& block : doc) {
    EXPECT_EQ(block["override"]["exceptions"].as<std::string>(), "append");
    std::vector<Entry> entries;
    for (const YAML::Node& e : block["exceptions"]) {
      // buildExceptionsYAML puts one tuple in each entry, which is why only values[0] is kept
      // below.
      EXPECT_EQ(e["values"].size(), 1u);
      entries.push_back({e["name"].as<std::string>(), e["fields"].as<Strings>(), e["comps"].as<Strings>(),
                         e["values"][0]});
    }
    out.emplace_back(block["rule"].as<std::string>(), std::move(entries));
  }
  return out;
}

// Each record added below exercises a different path through buildExceptionsYAML, and the blocks
// are then checked in order.
TEST(Exceptions, GroupsByRuleInFirstAppearanceOrderAndSkipsEmptyInLists) {
  std::vector<ThreatDetectionException> all = builtinExceptions();
  // Names two rules, so its entry must appear in both blocks. The "in" value reduces to bash and
  // sh, while "IN" fails the case-sensitive comparison and keeps its value as one string.
  all.push_back({7, "Backup job", {"Read sensitive file untrusted", "Run shell untrusted"},
                 {{"proc.name", "in", " bash, sh,, "}, {"fd.name", "IN", "a, b"}}});
  // Only blanks and commas, so parseInValues gives nullopt and the record is skipped before its
  // rule is registered.
  all.push_back({8, "Dropped", {"Run shell untrusted"}, {{"proc.name", "in", " , ,"}}});
  // With no rule names the loop that files entries never runs, so this record leaves no trace in
  // the output.
  all.push_back({9, "No rules", {}, {{"proc.name", "=", "x"}}});
  // No conditions is not a reason to skip: the entry is written with empty fields and comps and an
  // empty tuple.
  all.push_back({10, "No conditions", {"Clear Log Activities"}, {}});
  // The second mention of the rule finds the existing block, so the entry is added to it twice and
  // no fourth block appears.
  all.push_back({11, "Twice", {"Clear Log Activities", "Clear Log Activities"}, {{"user.name", "=", "true"}}});

  auto blocks = readBack(buildExceptionsYAML(all));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].first, "Read sensitive file untrusted");
  EXPECT_EQ(blocks[1].first, "Run shell untrusted");
  EXPECT_EQ(blocks[2].first, "Clear Log Activities");

  ASSERT_EQ(blocks[0].second.size(), 2u);
  // Index 0 is the built-in exception, which names the same rule and was added first.
  const Entry& backup = blocks[0].second[1];
  EXPECT_EQ(backup.name, "7: Backup job");
  EXPECT_EQ(backup.fields, (Strings{"proc.name", "fd.name"}));
  EXPECT_EQ(backup.comps, (Strings{"in", "IN"}));
  ASSERT_TRUE(backup.tuple.IsSequence());
  EXPECT_EQ(backup.tuple[0].as<Strings>(), (Strings{"bash", "sh"}));
  EXPECT_EQ(backup.tuple[1].as<std::string>(), "a, b") << "IN in capitals is not the list operator";

  ASSERT_EQ(blocks[1].second.size(), 1u) << "the exception with an empty in-list is dropped whole";
  EXPECT_EQ(blocks[1].second[0].name, "7: Backup job");

  // One entry from exception 10 and two from exception 11.
  ASSERT_EQ(blocks[2].second.size(), 3u);
  EXPECT_EQ(blocks[2].second[0].name, "10: No conditions");
  EXPECT_TRUE(blocks[2].second[0].fields.empty());
  EXPECT_EQ(blocks[2].second[0].tuple.size(), 0u);
  EXPECT_EQ(blocks[2].second[1].name, "11: Twice");
  EXPECT_EQ(blocks[2].second[2].name, "11: Twice");
  EXPECT_EQ(blocks[2].second[1].tuple[0].as<std::string>(), "true");
}

TEST(Exceptions, NothingToWriteGivesEmptyText) {
  EXPECT_EQ(buildExceptionsYAML({}), "");
  // An exception without rules leaves no block to write, so the result is empty text and not an
  // empty YAML list.
  EXPECT_EQ(buildExceptionsYAML({{1, "x", {}, {}}}), "");
}

// Rule names, fields and comps go through emitString, which asks for quotes when the text would
// read as another type. Tuple scalars go through emitPlain, which does not.
TEST(Exceptions, StringsThatWouldReadAsOtherTypesAreQuotedOutsideTuples) {
  // The single condition has field "true", operator "123" and value "123". The first two must come
  // out quoted in their lists, and the value must appear bare as [123].
  std::string text = buildExceptionsYAML({{3, "x", {"true", "123", "null", "~", "1.5", "0x1f", "yes"},
                                           {{"true", "123", "123"}}}});
  for (std::string_view quoted :
       {"rule: \"true\"", "rule: \"123\"", "rule: \"null\"", "rule: \"~\"", "rule: \"1.5\"", "rule: \"0x1f\"",
        "rule: \"yes\"", "-   \"true\"\n", "-   \"123\"\n"})
    EXPECT_NE(text.find(quoted), std::string::npos) << quoted << "\n" << text;
  EXPECT_NE(text.find("[123]"), std::string::npos) << "tuple scalars stay plain\n" << text;
}

// What a strict YAML 1.2 reader sees for the file, as JSON (every scalar a string); fails the test when it
// refuses the file.
boost::json::value strictReadBack(const std::string& text) {
  static testing_support::StrictYamlReader reader;
  auto got = reader.Load(text);
  EXPECT_TRUE(got.ok) << got.text << "\n" << text;
  // A null result tells the caller that the refusal has already been recorded as a failure and
  // there is nothing to compare.
  if (!got.ok) return nullptr;
  return boost::json::parse(got.text);
}

// Values from the cloud must never change the file's structure: each reads back as exactly itself.
TEST(Exceptions, HostileValuesReadBackUnchangedInTheirPlace) {
  // None of these equals "in", so when one is used as an operator its condition still holds a
  // single string.
  const Strings hostile = {
      "a\nb",        "line\n- rule: injected", "q\"uote",   "single'quote", "key: value", "value #comment",
      "- dash",      "[bracket",               "bracket]",  "{brace",       "brace}",     "*alias",
      "&anchor",     "!tag",                   "%directive", "@at",         "---",        "...",
      "--- x",       "",                       " leading",  "trailing ",    "\t",         "\xff\xfe bytes",
      "\xc3(",       "\x01\x7f",               "?",         ": ",           "|",          ">",
      "#",           "`tick",                  ",comma",    "a,b",          "\u2028\u0085", "\\back\\slash",
      "\r\r\r",      "a\rb",                  "\x11\x0b",  "\xea\xff\xfe", "\ufeffbom",  "x\u2029y",
      "true",        "1e5",                    "null",      "=",            std::string(500, 'w'),
      // Characters YAML forbids in a file, or reads as line breaks: each must be written as an escape.
      "del\x7f",    "\ufffe",                 "\uffff",    "x\u2028",     "\u2029y",    "\u0080c1\u009f",
      "nel\u0085",  "\U0010ffff",             "\U0001fffe", "nb\u00a0sp",  "\ufeff",     "\u200bzw",
      "\xc2\x85\xff", "\ufffe\xff",            "tab\tin",  "é ü ✓ 😀"};
  for (const std::string& v : hostile) {
    // Puts v in every string position at once: name, rule, field, operator, value and list
    // element. The second rule and second condition follow v, so a value that broke out of its
    // place would disturb them too.
    ThreatDetectionException ex{42, v, {v, "Run shell untrusted"}, {{v, v, v}, {"proc.name", "in", "x," + v}}};
    std::string text = buildExceptionsYAML({ex});
    ASSERT_FALSE(text.empty()) << v;
    std::vector<std::pair<std::string, std::vector<Entry>>> blocks;
    // Catches the parser's exception here so that the failure names the value and shows the text.
    try {
      blocks = readBack(text);
    } catch (const std::exception& e) {
      FAIL() << "unreadable for " << testing::PrintToString(v) << ": " << e.what() << "\n" << text;
    }
    ASSERT_EQ(blocks.size(), v == "Run shell untrusted" ? 1u : 2u) << text;
    EXPECT_EQ(blocks[0].first, v);
    const Entry& e = blocks[0].second.at(0);
    EXPECT_EQ(e.name, "42: " + v);
    EXPECT_EQ(e.fields, (Strings{v, "proc.name"}));
    EXPECT_EQ(e.comps, (Strings{v, "in"}));
    ASSERT_EQ(e.tuple.size(), 2u) << text;
    EXPECT_EQ(e.tuple[0].as<std::string>(), v) << text;
    Strings in = {"x"};
    // List elements are split and trimmed, so the expectation is derived from v: "a,b" gives x, a,
    // b, and an empty v leaves just x.
    if (auto trimmed = parseInValues(v)) in.insert(in.end(), trimmed->begin(), trimmed->end());
    EXPECT_EQ(e.tuple[1].as<Strings>(), in) << text;

    // A file holding bytes that are not UTF-8 is no YAML text at all; everything else must satisfy a
    // strict reader and read the same there.
    if (!base::ValidUTF8(v)) continue;
    boost::json::value strict = strictReadBack(text);
    // The failed read was recorded in strictReadBack, so go on with the next value.
    if (strict.is_null()) continue;
    auto str = [](const boost::json::value& x) { return std::string(x.as_string()); };
    const auto& block = strict.as_array().at(0).as_object();
    EXPECT_EQ(str(block.at("rule")), v);
    const auto& entry = block.at("exceptions").as_array().at(0).as_object();
    EXPECT_EQ(str(entry.at("name")), "42: " + v);
    EXPECT_EQ(str(entry.at("fields").as_array().at(0)), v);
    EXPECT_EQ(str(entry.at("comps").as_array().at(0)), v);
    const auto& tuple = entry.at("values").as_array().at(0).as_array();
    EXPECT_EQ(str(tuple.at(0)), v);
    Strings strictIn;
    for (const auto& x : tuple.at(1).as_array()) strictIn.push_back(str(x));
    EXPECT_EQ(strictIn, in);
  }
}

TEST(Exceptions, ParseInValues) {
  EXPECT_EQ(parseInValues(" a , b,,c "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(parseInValues("bash, sh"), (Strings{"bash", "sh"}));
  // Nothing left after trimming is reported as nullopt, not as an empty list; buildExceptionsYAML
  // relies on this to drop the record.
  EXPECT_FALSE(parseInValues(""));
  EXPECT_FALSE(parseInValues(" , ,\t"));
}

TEST(Exceptions, EqualityIsPositionalAndComplete) {
  ThreatDetectionException a{1, "a", {"r1", "r2"}, {{"f", "=", "v"}}};
  ThreatDetectionException b{2, "b", {"r1"}, {}};
  EXPECT_TRUE(ExceptionsEqual({}, {}));
  EXPECT_TRUE(ExceptionsEqual({a, b}, {a, b}));
  EXPECT_FALSE(ExceptionsEqual({a, b}, {b, a}));
  EXPECT_FALSE(ExceptionsEqual({a}, {a, a}));
  // Each function alters one thing in a copy of a. The last adds a condition, which the size check
  // must catch before conditions are compared by index.
  for (auto change : std::initializer_list<void (*)(ThreatDetectionException&)>{
           [](ThreatDetectionException& x) { x.ID = 9; },
           [](ThreatDetectionException& x) { x.Name = "A"; },
           [](ThreatDetectionException& x) { x.RuleNames = {"r2", "r1"}; },
           [](ThreatDetectionException& x) { x.RuleNames.pop_back(); },
           [](ThreatDetectionException& x) { x.Conditions[0].Field = "g"; },
           [](ThreatDetectionException& x) { x.Conditions[0].Operator = "!="; },
           [](ThreatDetectionException& x) { x.Conditions[0].Value = "w"; },
           [](ThreatDetectionException& x) { x.Conditions.push_back({}); }}) {
    ThreatDetectionException changed = a;
    change(changed);
    EXPECT_FALSE(exceptionEqual(a, changed));
  }
}

TEST(ExceptionsEqual, ComparesEveryFieldInOrder) {
  ThreatDetectionException a{7, "n", {"r1", "r2"}, {{"proc.name", "=", "x"}}};
  // True when the mutation makes a one-element list compare unequal, so the per-field check is
  // exercised through the list function.
  auto changed = [&](auto mutate) {
    ThreatDetectionException b = a;
    mutate(b);
    return !ExceptionsEqual({a}, {b});
  };
  EXPECT_TRUE(ExceptionsEqual({a}, {a}));
  EXPECT_TRUE(ExceptionsEqual({}, {}));
  EXPECT_TRUE(changed([](auto& b) { b.ID = 8; }));
  EXPECT_TRUE(changed([](auto& b) { b.Name = "N"; }));
  EXPECT_TRUE(changed([](auto& b) { std::swap(b.RuleNames[0], b.RuleNames[1]); }));
  EXPECT_TRUE(changed([](auto& b) { b.Conditions[0].Operator = "glob"; }));
  EXPECT_TRUE(changed([](auto& b) { b.Conditions.push_back({}); }));
  ThreatDetectionException c = a;
  c.ID = 9;
  // Same elements and same count, only swapped, so position alone makes the lists differ.
  EXPECT_FALSE(ExceptionsEqual({a, c}, {c, a}));
  EXPECT_FALSE(ExceptionsEqual({a}, {}));
}

}  // namespace
}  // namespace orv::falco
