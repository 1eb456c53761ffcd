/*
 * Checks the configuration files byte by byte: they are written under a temporary directory, read
 * back and compared with text spelled out here or built by the same helpers. One test runs the
 * whole set-up twice with damage in between, another makes it fail at the first directory. The
 * quoting of rule names is covered from two sides, by its exact escapes and by a YAML parser that
 * must read the same name back.
 */
#include "falco/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "falco/exceptions.h"

namespace orv::falco {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/orv-threat-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An unreadable file marks the test failed but yields "", so the remaining files are still
// compared.
std::string read(const fs::path& p) {
  auto text = base::ReadFile(p);
  EXPECT_TRUE(text) << p;
  return text ? *text : "";
}

TEST(FalcoConfig, HeaderIs55BytesWithAnEmDash) {
  // The dash takes three bytes in UTF-8, so the line's 53 characters, line feed included, make 55
  // bytes.
  EXPECT_EQ(kManagedHeader.size(), 55u);
  EXPECT_NE(kManagedHeader.find("\xe2\x80\x94"), std::string_view::npos);
}

TEST(FalcoConfig, EnsureWritesTheFiveFilesExactlyAndIdenticallyTwice) {
  TempDir tmp;
  FalcoPaths paths{tmp.path() / "etc" / "orvane" / "threat-detection"};
  const std::string plugin = "/opt/orvane-scanner-1.5.3/plugins/libcontainer.so";
  ASSERT_TRUE(ensureFalcoConfig(paths, 8241, plugin));

  std::string main = read(paths.MainConfig());
  std::string want = std::string(kManagedHeader) + "config_files:\n  - " + paths.ConfigFragmentsDir().string() +
                     "\nplugins:\n  - name: container\n    library_path: " + plugin +
                     "\n    init_config:\n      label_max_len: 100\n      with_size: false\n"
                     "load_plugins: [container]\njson_output: true\njson_include_output_property: true\n"
                     "append_output:\n  - suggested_output: true\nstdout_output:\n  enabled: false\n"
                     "syslog_output:\n  enabled: false\nfile_output:\n  enabled: false\nlog_stderr: true\n"
                     "log_syslog: false\noutput_timeout: 2000\n"
                     "# Bound the backlog if HTTP output stalls, new events are dropped when full.\n"
                     "outputs_queue:\n  capacity: 1000\n";
  EXPECT_EQ(main, want);
  // Swapping the two inserted paths for two 2-byte placeholders gives the template's own size: 567
  // bytes of fixed text plus 4.
  EXPECT_EQ(want.size() - paths.ConfigFragmentsDir().string().size() - plugin.size() + 4, 571u)
      << "the template with its two %s is 571 bytes";
  // The header's 55 bytes and the 14 of "config_files:" with its line feed put the list entry at
  // 69. mainConfigText uses the default directory, not the temporary one.
  EXPECT_EQ(mainConfigText(plugin).find("  - /etc/orvane/threat-detection/config.d\n"), 69u);

  EXPECT_EQ(read(paths.HTTPOutputConfig()), std::string(kManagedHeader) +
                                               "http_output:\n  enabled: true\n"
                                               "  url: \"http://localhost:8241/detection\"\n");
  EXPECT_EQ(read(paths.RulesOverride()), std::string(kManagedHeader) + "rules:\n  - disable:\n      rule: \"*\"\n");
  EXPECT_EQ(read(paths.RulesFile()), std::string(BundledRules()));
  EXPECT_EQ(read(paths.ExceptionsFile()), std::string(kManagedHeader) + buildExceptionsYAML(builtinExceptions()));

  struct stat st {};
  ASSERT_EQ(stat(paths.MainConfig().c_str(), &st), 0);
  // umask hands back the old mask, under which the file was created, only by setting a new one. An
  // old mask of 022 expects 0644, one of 077 expects 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

  std::vector<std::string> first;
  for (const auto& f : {paths.MainConfig(), paths.HTTPOutputConfig(), paths.RulesFile(), paths.RulesOverride(),
                        paths.ExceptionsFile()})
    first.push_back(read(f));
  // A second run over changed files restores them byte for byte.
  ASSERT_TRUE(writeRulesOverride(paths, {"Run shell untrusted"}));
  ASSERT_TRUE(base::WriteFile(paths.MainConfig(), "garbage that is longer than nothing"));
  // The override with one enabled rule is longer than the text replacing it, so a write that kept
  // the old tail would show below.
  ASSERT_TRUE(ensureFalcoConfig(paths, 8241, plugin));
  size_t i = 0;
  for (const auto& f : {paths.MainConfig(), paths.HTTPOutputConfig(), paths.RulesFile(), paths.RulesOverride(),
                        paths.ExceptionsFile()})
    EXPECT_EQ(read(f), first[i++]) << f;
}

TEST(FalcoConfig, UncreatableDirectoryIsNamedInTheError) {
  TempDir tmp;
  // A plain file in place of a parent directory makes creation fail. ConfigDir is the first
  // directory tried, hence its path in the message.
  ASSERT_TRUE(base::WriteFile(tmp.path() / "etc", "a file where a directory should be"));
  FalcoPaths paths{tmp.path() / "etc" / "orvane" / "threat-detection"};
  auto r = ensureFalcoConfig(paths, 8241, "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to create " + paths.ConfigDir.string() + ": "))
      << r.error().Text();
}

TEST(FalcoConfig, RulesOverrideQuotesEachNameInOrderWithDuplicates) {
  std::string text = rulesOverrideText({"Run shell untrusted", "say \"hi\"", "Ünïcode ✓", "Run shell untrusted"});
  EXPECT_EQ(text, std::string(kManagedHeader) +
                      "rules:\n  - disable:\n      rule: \"*\"\n"
                      "  - enable:\n      rule: \"Run shell untrusted\"\n"
                      "  - enable:\n      rule: \"say \\\"hi\\\"\"\n"
                      "  - enable:\n      rule: \"Ünïcode ✓\"\n"
                      "  - enable:\n      rule: \"Run shell untrusted\"\n");
}

TEST(Quote, EscapesLikeTheFormatVerb) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
           {"\xff\xc3", R"("\xff\xc3")"},
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not valid UTF-8
           {"\u00a0\u2028\ufeff\U000e0001", R"("\u00a0\u2028\ufeff\U000e0001")"},
           {"日本 é ✓ \U0001F600", "\"日本 é ✓ \U0001F600\""},
       })
    EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
}

TEST(Quote, ReadsBackThroughYamlAsTheSameRuleName) {
  for (std::string name : {"Run shell untrusted", "a\nb: c", "x\" #y", "- [z]", "tab\there", "\u2028",
                           "---", "%bad", "@at", "*star", "&amp", "!tag"}) {
    YAML::Node doc = YAML::Load(rulesOverrideText({name}));
    ASSERT_TRUE(doc["rules"].IsSequence());
    // Entry 0 disables all rules, entry 1 enables the name. Unquoted, "a\nb: c" would spill onto a
    // second line and "*star" would be read as an alias.
    ASSERT_EQ(doc["rules"].size(), 2u);
    EXPECT_EQ(doc["rules"][1]["enable"]["rule"].as<std::string>(), name);
  }
}

}  // namespace
}  // namespace orv::falco
