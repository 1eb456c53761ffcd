/*
 * Runs the configuration loader against files in a temporary directory, with the host, the system
 * host name and the cloud settings replaced by fakes. The fixture wires these into one
 * ConfigInputs; a typical test writes config.json and perhaps install-time files, sets the
 * arguments, calls load and inspects the resulting record. Tables of cases cover decode errors,
 * precedence between sources, unusable tokens and numeric limits. Other tests put directories and
 * FIFOs where files belong, check the logged summary, and confirm the exit status for rejected and
 * help command lines.
 */
#include "scanner/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/logger.h"
#include "scanner/cloud.h"
#include "scanner/exec/fake_host.h"
#include "testing/fifo_watchdog.h"
#include "testing/temp_dir.h"

namespace orv::scanner {
namespace {
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConfigTest : public ::testing::Test {
 protected:
  // Points the loader's inputs at dir_ and the fakes. The body runs once the members exist, so it
  // may take the address of host_, which in_ keeps without owning.
  ConfigTest() {
    in_.Files = {dir_ / "config.json", dir_ / ".token", dir_ / ".vmtype", dir_ / ".output", dir_ / ".cloudurl"};
    host_.processors = 12;
    in_.Host = &host_;
    in_.SystemHostname = [] { return base::Result<std::string>("host-from-system"); };
    // Capturing this rather than a copy of cloud_ means the settings are read when load runs, so
    // the exclusion set on the next line counts.
    in_.LoadCloudConfig = [this](const exec::Config&) { return cloud_; };
    cloud_.DefaultExcludes = {"./cloud/**"};
  }
  void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  base::Result<> load() { return loadConfig(in_, config_, os_); }

  // dir_ is initialised from tmp_, and members are built in declaration order, so tmp_ has to stay
  // ahead of it.
  testing::TempDir tmp_{"orv-config"};
  fs::path dir_ = tmp_.Path();
  exec::FakeHost host_;
  ConfigInputs in_;
  exec::OSConfig cloud_;
  exec::Config config_;
  exec::OSConfig os_;
};

TEST_F(ConfigTest, JsonFileFailuresCarryTheReadOrDecodeError) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string wantSubstring;
  };
  // An empty wantSubstring matches whatever text comes back, so those cases ask only for a
  // failure. "{} {}" shows that data after the first value is refused.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, "config.json"},
           {"", ""},
           {"null", "null"},
           {"[1,2]", "array"},
           {"\"text\"", "string"},
           {"{\"timeout_minutes\": \"30\"}", "timeout_minutes"},
           {"{\"timeout_minutes\": 1.5}", "timeout_minutes"},
           {"{\"debug\": \"yes\"}", "debug"},
           {"{\"exclude\": \"/srv\"}", "exclude"},
           {"{\"exclude\": [1]}", "exclude"},
           {"{\"api_key\": 5}", "api_key"},
           {"{\"api_key\": \"k\"", ""},
           {"{} {}", ""},
       }) {
    // Each case starts without a file; skipping the write below is what makes the nullopt case a
    // missing one.
    fs::remove(in_.Files.Config);
    if (c.content) write(in_.Files.Config, *c.content);
    auto r = loadJsonConfig(in_.Files.Config);
    ASSERT_FALSE(r) << c.content.value_or("<none>");
    EXPECT_THAT(r.error().Text(), HasSubstr(c.wantSubstring)) << c.content.value_or("<none>");
  }
}

TEST_F(ConfigTest, JsonKeysMatchRegardlessOfCaseAndUnknownKeysAreIgnored) {
  write(in_.Files.Config,
        R"({"API_KEY":"k","Vm_Type":"web","OUTPUT":"stdout","hostname":"h","Select_Catalogers":"a,b",)"
        R"("cloud_url":"http://c","exclude":["/srv"],"Debug":true,"diagnostics":false,"timeout_minutes":30,)"
        R"("MAX_CPUS":3,"unknown":{"deep":[1]},"api_url":"ignored"})");
  auto r = loadJsonConfig(in_.Files.Config);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ApiKey, "k");
  EXPECT_EQ(r->VmType, "web");
  EXPECT_EQ(r->Output, "stdout");
  EXPECT_EQ(r->Hostname, "h");
  EXPECT_EQ(r->SelectCatalogers, "a,b");
  EXPECT_EQ(r->CloudUrl, "http://c");
  EXPECT_THAT(r->Exclude, ElementsAre("/srv"));
  EXPECT_TRUE(r->Debug);
  EXPECT_EQ(r->TimeoutInMin, 30);
  EXPECT_EQ(r->MaxCPUs, 3);
  // The decoder has no api_url key. completeConfig computes ApiUrl, and loadJsonConfig does not
  // call it, so the field is still empty here.
  EXPECT_EQ(r->ApiUrl, "");
}

TEST_F(ConfigTest, PrecedenceOfFileFlagsAndInstallTimeFiles) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // ".token" etc. -> content
    std::string apiKey, vmType, output, cloudUrl;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"file only", R"({"api_key":"fk","vm_type":"fv","output":"fo"})", {}, {}, "fk", "fv", "fo", ""},
           {"flag beats file",
            R"({"api_key":"fk","vm_type":"fv","output":"fo"})",
            {"-api-key", "ak", "--vm-type=av", "-output", "stderr"},
            {},
            "ak",
            "av",
            "stderr",
            ""},
           {"empty flag changes nothing", R"({"api_key":"fk","output":"fo"})", {"-output="}, {}, "fk", "", "fo", ""},
           {"token only fills an empty key", R"({"api_key":"fk"})", {}, {{".token", "tk"}}, "fk", "", "", ""},
           {"token fills", R"({})", {}, {{".token", "  tk \n"}}, "tk", "", "", ""},
           {"install-time files beat flags",
            R"({"api_key":"k","vm_type":"fv","output":"fo","cloud_url":"fc"})",
            {"-vm-type", "av", "-output", "none", "-cloud-url", "ac"},
            {{".vmtype", "iv\n"}, {".output", "stdout"}, {".cloudurl", " http://ic/ "}},
            "k",
            "iv",
            "stdout",
            "http://ic/"},
           {"placeholders and empty files are unusable",
            R"({"api_key":"k","vm_type":"fv","output":"fo"})",
            {"-cloud-url", "ac"},
            {{".vmtype", "empty_vmtype"}, {".output", "  \n"}, {".cloudurl", "empty_"}},
            "k",
            "fv",
            "fo",
            "ac"},
       }) {
    // Files left by the previous case would win over this case's flags, so they go first;
    // fs::remove on a path that does not exist merely returns false.
    for (const fs::path& p : {in_.Files.Token, in_.Files.VmType, in_.Files.Output, in_.Files.CloudUrl})
      fs::remove(p);
    write(in_.Files.Config, c.json);
    for (const auto& [name, content] : c.files) write(dir_ / name, content);
    in_.Args = c.args;
    config_ = {};
    auto r = load();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(config_.ApiKey, c.apiKey) << c.name;
    EXPECT_EQ(config_.VmType, c.vmType) << c.name;
    EXPECT_EQ(config_.Output, c.output) << c.name;
    EXPECT_EQ(config_.CloudUrl, c.cloudUrl) << c.name;
  }
}

TEST_F(ConfigTest, UnreadableInstallTimeFilesAreUnusableNotFatal) {
  fs::create_directory(in_.Files.VmType);  // reading a directory fails
  fs::create_directory(in_.Files.Token);
  // The key given here is not empty, so the token path is not read at all. The directory in place
  // of the VM type file fails to read, and config.json's value stands.
  write(in_.Files.Config, R"({"api_key":"k","vm_type":"from-config"})");
  auto r = load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(config_.VmType, "from-config");
  EXPECT_EQ(config_.ApiKey, "k");
  fs::remove(in_.Files.VmType);
  fs::remove(in_.Files.Token);
}

TEST_F(ConfigTest, FifosInPlaceOfInstalledFilesAreUnusableAndNeverWaitedOn) {
  // Nobody writes to these FIFOs: a reader that opened one normally would wait for ever.
  const std::vector<fs::path> installTime = {in_.Files.VmType, in_.Files.Output, in_.Files.CloudUrl};
  // The token path is left out because a key in config.json keeps it from being read; its turn
  // comes below with an empty object.
  for (const auto& p : installTime) ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
  write(in_.Files.Config, R"({"api_key":"k","vm_type":"from-config","output":"none","cloud_url":"https://c.test"})");
  base::Result<> r;
  ASSERT_TRUE(testing_support::ReturnsWithoutWaitingOnFifos(installTime, [&] { r = load(); }));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(config_.VmType, "from-config");
  EXPECT_EQ(config_.Output, "none");
  EXPECT_EQ(config_.CloudUrl, "https://c.test");

  // The token file and the configuration file as FIFOs: no key, and an unreadable configuration.
  fs::remove(in_.Files.Config);
  write(in_.Files.Config, "{}");
  // With {} there is no key, so loadInstallTimeConfig now turns to the token FIFO and, getting
  // nothing usable from it, reports the token as not set.
  ASSERT_EQ(mkfifo(in_.Files.Token.c_str(), 0644), 0);
  ASSERT_TRUE(testing_support::ReturnsWithoutWaitingOnFifos({in_.Files.Token}, [&] { r = load(); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "token not set at install time");
  fs::remove(in_.Files.Config);
  ASSERT_EQ(mkfifo(in_.Files.Config.c_str(), 0644), 0);
  ASSERT_TRUE(testing_support::ReturnsWithoutWaitingOnFifos({in_.Files.Config}, [&] { r = load(); }));
  ASSERT_FALSE(r);
  // Unlike the install-time files, config.json has no fallback, so its read error ends loadConfig
  // and comes back unchanged.
  EXPECT_EQ(r.error().Text(), "read " + in_.Files.Config.string() + ": not a regular file");
}

TEST_F(ConfigTest, MissingOrPlaceholderTokenFails) {
  struct Case {
    std::string json;
    std::optional<std::string> token;
  };
  // A missing file, a placeholder and a bare newline must end in the same error, whether the
  // placeholder sits in config.json or in the token file.
  for (const Case& c : std::initializer_list<Case>{
           {"{}", std::nullopt},
           {"{}", "empty_token"},
           {"{}", "\n"},
           {R"({"api_key":"empty_token"})", "real-key"},  // the file only fills an empty key
           {R"({"api_key":""})", "empty_token\n"},
       }) {
    fs::remove(in_.Files.Token);
    if (c.token) write(in_.Files.Token, *c.token);
    write(in_.Files.Config, c.json);
    auto r = load();
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), "token not set at install time") << c.json;
  }
}

TEST_F(ConfigTest, CompletesExclusionsTimeoutDebugAndUrls) {
  write(in_.Files.Config,
        R"({"api_key":"ORV_CI_US_x","exclude":["/srv/data","*.iso","",null],"diagnostics":true,"timeout_minutes":2000})");
  // Capturing has to begin before load, or the timeout message would be missed.
  base::LogCapture logs;
  ASSERT_TRUE(load());
  // The order mirrors the steps: the file's four entries first, with a dot put before /srv/data
  // and null decoded as an empty string, then the cloud's entry, then the scanner's own two
  // directories.
  EXPECT_THAT(config_.Exclude, ElementsAre("./srv/data", "*.iso", "", "", "./cloud/**", "./opt/orvane-scanner-1.5.3/**",
                                           "./var/log/orvane-scanner-1.5.3/**"));
  // The file sets only diagnostics, so this shows completeConfig turning debug on.
  EXPECT_TRUE(config_.Debug);
  EXPECT_EQ(config_.TimeoutInMin, 1440);
  EXPECT_EQ(config_.Hostname, "host-from-system");
  EXPECT_EQ(config_.ApiUrl, resolveBaseUrl(config_, "bg") + "/api/integrations/vm_scan/uploadScanResult");
  // With no cloud_url given, the expected hosts for this key carry "us", and the name passed to
  // resolveBaseUrl, bg or app, comes first.
  EXPECT_THAT(config_.ApiUrl, ::testing::StartsWith("https://bg.us."));
  EXPECT_THAT(config_.ViewResultsUrl, ::testing::StartsWith("https://app.us."));
  EXPECT_THAT(config_.ViewResultsUrl, ::testing::EndsWith("/virtual-machines"));
  EXPECT_EQ(os_.DefaultExcludes, cloud_.DefaultExcludes);
  EXPECT_THAT(logs.Lines(), Contains("Timeout of 2000 minutes is longer than the 1440 minute maximum, using the maximum"));
}

TEST_F(ConfigTest, NumbersAndBooleansFromFlagsOnlyRaise) {
  struct Case {
    std::string json;
    std::vector<std::string> args;
    int64_t timeout;
    bool debug;
    int64_t maxCpus;
  };
  // A flag of 0 or -1 leaves the file's number, and -debug=false leaves its true. A timeout that
  // is absent or -3 ends up as 240, while 1440 is still within the limit. MaxCPUs stays 0 when no
  // source sets it.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"api_key":"k","timeout_minutes":30})", {"-timeout-minutes", "0"}, 30, false, 0},
           {R"({"api_key":"k"})", {}, 240, false, 0},
           {R"({"api_key":"k","timeout_minutes":-3})", {}, 240, false, 0},
           {R"({"api_key":"k","timeout_minutes":30})", {"-timeout-minutes=45"}, 45, false, 0},
           {R"({"api_key":"k","timeout_minutes":1440})", {}, 1440, false, 0},
           {R"({"api_key":"k","debug":true})", {"-debug=false"}, 240, true, 0},
           {R"({"api_key":"k","max_cpus":3})", {"-max-cpus", "-1"}, 240, false, 3},
           {R"({"api_key":"k"})", {"-max-cpus", "5", "-debug"}, 240, true, 5},
       }) {
    write(in_.Files.Config, c.json);
    in_.Args = c.args;
    ASSERT_TRUE(load()) << c.json;
    EXPECT_EQ(config_.TimeoutInMin, c.timeout) << c.json;
    EXPECT_EQ(config_.Debug, c.debug) << c.json;
    EXPECT_EQ(config_.MaxCPUs, c.maxCpus) << c.json;
  }
}

TEST_F(ConfigTest, HostnameFromFlagOrSystemOrFailure) {
  write(in_.Files.Config, R"({"api_key":"k"})");
  in_.Args = {"-hostname", "from-flag"};
  ASSERT_TRUE(load());
  EXPECT_EQ(config_.Hostname, "from-flag");

  // config_ still holds "from-flag" from the first load. The system is asked all the same, because
  // loadConfig starts again from a fresh record.
  in_.Args = {};
  in_.SystemHostname = [] { return base::Result<std::string>(base::Fail("uname broke")); };
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get hostname: uname broke");
}

TEST_F(ConfigTest, LogsTheSummaryInOrderWithoutSecrets) {
  write(in_.Files.Config, R"({"api_key":"secret-key","vm_type":"web","output":"none","hostname":"h1",)"
                          R"("select_catalogers":"x","timeout_minutes":30,"max_cpus":1})");
  base::LogCapture logs;
  ASSERT_TRUE(load());
  // ElementsAre demands exactly these lines in this order. A timeout of 30 is within the limits
  // and adds no warning line, and the 12 is the fake host's processor count from the constructor.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("Configuration loaded:", "- VM Type: web", "- Output: none", "- Hostname: h1",
                          "- Select Catalogers: x", "- Scan Timeout: 30 minutes",
                          "- CPU Allowance: 1 of 12 processors", "- Debug: false", "- Diagnostics: false"));
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-key")));
}

TEST_F(ConfigTest, RejectedCommandLineExitsWithStatus2AndHelpWith0) {
  write(in_.Files.Config, R"({"api_key":"k"})");
  in_.Args = {"-no-such-flag"};
  // EXPECT_EXIT runs load in a child process, so std::exit ends that child and not the test
  // program, and the matcher reads the child's standard error. config.json has to be valid, since
  // loadConfig reads it before the flags.
  EXPECT_EXIT((void)load(), ::testing::ExitedWithCode(2), HasSubstr("-no-such-flag"));
  in_.Args = {"-help"};
  EXPECT_EXIT((void)load(), ::testing::ExitedWithCode(0), HasSubstr("API key for authentication"));
}

}  // namespace
}  // namespace orv::scanner
