/*
 * Parses the rule text that BundledRules returns as YAML and pins it down from two sides. One test
 * compares the header, the version entries and each rule's name, priority and tags with fixed
 * values, so a changed, added or moved rule fails until the table here changes with it. The other
 * walks the top-level sequence once, in document order, growing a set of macro and list names and
 * looking up in it the names that conditions use. Falco itself is not run; both tests judge the
 * text alone.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <vector>

#include "falco/config.h"

namespace orv::falco {
namespace {

struct RuleWant {
  std::string name, priority;
};

// The order is part of the check: rule i in the text is compared with row i here, so a rule
// inserted in the middle shifts each later pair out of step.
const std::vector<RuleWant> kRules = {
    {"Directory traversal monitored file read", "WARNING"},
    {"Read sensitive file trusted after startup", "WARNING"},
    {"Read sensitive file untrusted", "WARNING"},
    {"Run shell untrusted", "NOTICE"},
    {"System user interactive", "INFO"},
    {"Terminal shell in container", "NOTICE"},
    {"Contact K8S API Server From Container", "NOTICE"},
    {"Netcat Remote Code Execution in Container", "WARNING"},
    {"Search Private Keys or Passwords", "WARNING"},
    {"Clear Log Activities", "WARNING"},
    {"Remove Bulk Data from Disk", "WARNING"},
    {"Create Symlink Over Sensitive Files", "WARNING"},
    {"Create Hardlink Over Sensitive Files", "WARNING"},
    {"Packet socket created in container", "NOTICE"},
    {"Redirect STDOUT/STDIN to Network Connection in Container", "NOTICE"},
    {"Linux Kernel Module Injection Detected", "WARNING"},
    {"Debugfs Launched in Privileged Container", "WARNING"},
    {"Detect release_agent File Container Escapes", "CRITICAL"},
    {"PTRACE attached to process", "WARNING"},
    {"PTRACE anti-debug attempt", "NOTICE"},
    {"Find AWS Credentials", "WARNING"},
    {"Execution from /dev/shm", "WARNING"},
    {"Drop and execute new binary in container", "CRITICAL"},
    {"Disallowed SSH Connection Non Standard Port", "NOTICE"},
    {"Fileless execution via memfd_create", "CRITICAL"},
};

TEST(BundledRules, HeaderVersionsAndTheTwentyFiveRulesInOrder) {
  std::string_view text = BundledRules();
  // The newline belongs to the match, so a longer version such as 0.44.01 on that line fails too.
  EXPECT_TRUE(text.starts_with("# orvane-falco-version: 0.44.0\n"));
  EXPECT_NE(text.find("Apache License, Version 2.0"), std::string_view::npos);
  EXPECT_TRUE(text.ends_with("\n"));

  YAML::Node doc = YAML::Load(std::string(text));
  ASSERT_TRUE(doc.IsSequence());
  std::vector<YAML::Node> rules;
  // The version checks in the loop run only when their entry turns up. These flags make a missing
  // entry fail instead of passing unnoticed.
  bool engine = false, plugin = false;
  for (const YAML::Node& item : doc) {
    if (item["required_engine_version"]) {
      EXPECT_EQ(item["required_engine_version"].as<std::string>(), "0.57.0");
      engine = true;
    }
    if (item["required_plugin_versions"]) {
      const YAML::Node& p = item["required_plugin_versions"];
      // Stops the test here unless there is exactly one plugin, because p[0] is read next.
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0]["name"].as<std::string>(), "container");
      EXPECT_EQ(p[0]["version"].as<std::string>(), "0.4.0");
      plugin = true;
    }
    if (item["rule"]) rules.push_back(item);
  }
  EXPECT_TRUE(engine);
  EXPECT_TRUE(plugin);
  // Must hold before the loop below, which indexes kRules by the position in rules; with more
  // rules than rows it would read past the end.
  ASSERT_EQ(rules.size(), kRules.size());
  int hostRules = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    const YAML::Node& r = rules[i];
    EXPECT_EQ(r["rule"].as<std::string>(), kRules[i].name);
    EXPECT_EQ(r["priority"].as<std::string>(), kRules[i].priority) << kRules[i].name;
    // A key that is absent gives a node that tests false, so this demands that the rule has no
    // exceptions key at all.
    EXPECT_FALSE(r["exceptions"]) << kRules[i].name;
    EXPECT_TRUE(r["condition"] && r["output"] && r["desc"]) << kRules[i].name;
    auto tags = r["tags"].as<std::vector<std::string>>();
    // Guards front and back below, which are undefined on an empty vector. Three is the least that
    // fits the first tag, the last tag and "container" between them.
    ASSERT_GE(tags.size(), 3u);
    EXPECT_EQ(tags.front(), "maturity_stable") << kRules[i].name;
    EXPECT_EQ(tags.back(), "orvane:threat-detection") << kRules[i].name;
    EXPECT_NE(std::find(tags.begin(), tags.end(), "container"), tags.end()) << kRules[i].name;
    // The comparison adds 1 or 0. "container" is required of each rule above, so the total counts
    // the rules tagged for both.
    hostRules += std::find(tags.begin(), tags.end(), "host") != tags.end();
    // Only the first rule carries the enabled key, and it must be true. The others must leave the
    // key out: even "enabled: true" fails there.
    if (i == 0)
      EXPECT_TRUE(r["enabled"].as<bool>());
    else
      EXPECT_FALSE(r["enabled"]) << kRules[i].name;
  }
  EXPECT_EQ(hostRules, 17);
}

// Every word in a condition that is not a field, operator or literal must be a macro or list defined
// earlier in the file, so Falco can compile each rule.
TEST(BundledRules, EveryMacroAndListIsDefinedBeforeUse) {
  YAML::Node doc = YAML::Load(std::string(BundledRules()));
  // Holds just the names met so far in the walk, which is what turns a plain lookup into a check
  // of the order.
  std::set<std::string> defined;
  const std::set<std::string> keywords = {"and", "or", "not", "in", "intersects", "pmatch", "exists", "contains",
                                          "icontains", "startswith", "endswith", "glob", "bcontains", "bstartswith",
                                          "iglob", "regex"};
  // Values compared against that look like names (system calls, a file name).
  const std::set<std::string> kLiteralValues = {"init_module", "finit_module", "release_agent"};
  auto check = [&](const std::string& what, const std::string& text) {
    // Quoted literals are not references.
    std::string unquoted = text;
    // Each quoted literal shrinks to an empty pair of quotes: in proc.name in ("my_tool") the word
    // my_tool disappears and is not taken for a macro.
    RE2::GlobalReplace(&unquoted, R"re("[^"]*"|'[^']*')re", "\"\"");
    // Tokens as Falco's condition syntax separates them; fields carry dots, so they never look like names.
    re2::StringPiece rest(unquoted);
    std::string w;
    // Each match moves rest past it, and rest views unquoted, so that string must not change
    // during the loop. Dots, slashes and brackets stay inside a token: /etc/my_file yields
    // etc/my_file, which the full match below rejects, whereas a split would leave my_file looking
    // like a macro.
    while (RE2::FindAndConsume(&rest, R"re(([A-Za-z_][A-Za-z0-9_.:/\[\]*-]*))re", &w)) {
      if (keywords.count(w) || kLiteralValues.count(w)) continue;
      // Fields (with dots), upper-case constants and program names are not references; macros and lists
      // are named in lower case with underscores.
      if (w.find('_') == std::string::npos || !RE2::FullMatch(w, "[a-z][a-z0-9_]*")) continue;
      EXPECT_TRUE(defined.count(w)) << what << " uses " << w << " before it is defined";
    }
  };
  for (const YAML::Node& item : doc) {
    if (item["macro"]) {
      // The check comes before the insert, so a macro that names itself in its own condition fails
      // as well.
      check("macro " + item["macro"].as<std::string>(), item["condition"].as<std::string>());
      defined.insert(item["macro"].as<std::string>());
    } else if (item["list"]) {
      defined.insert(item["list"].as<std::string>());
    } else if (item["rule"]) {
      // Rule names are not added to the set, so a condition cannot pass by naming a rule.
      check("rule " + item["rule"].as<std::string>(), item["condition"].as<std::string>());
    }
  }
}

}  // namespace
}  // namespace orv::falco
