/*
 * Checks command-line parsing against the flag set that scannerFlags builds, so the names in the
 * tables have to be defined there. One table runs argument lists through Parse and compares the
 * outcome with what the typed readers return; further tests pin the exact problem texts and the
 * usage output. The last test covers versionRequested, which takes raw arguments and answers with
 * a plain yes or no.
 */
#include "scanner/flags.h"

#include <gtest/gtest.h>

#include <limits>

#include "scanner/config.h"

namespace orv::scanner {
namespace {

using Outcome = FlagSet::Outcome;

// Each row gives the arguments, the expected outcome and the state that should be readable
// afterwards. A string, a boolean and an integer flag stand for the three kinds, and a flag the
// row does not mention is expected to read as its default.
TEST(FlagSet, ParsesTheConventionalSyntax) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string apiKey;
    bool debug;
    int64_t timeout;
    std::vector<std::string> rest;
  };
  // The row type is spelled out because nested braces give the loop nothing to deduce it from.
  for (const Case& c : std::initializer_list<Case>{
           {{}, Outcome::kParsed, "", false, 0, {}},
           {{"-api-key", "k1"}, Outcome::kParsed, "k1", false, 0, {}},
           {{"--api-key", "k1"}, Outcome::kParsed, "k1", false, 0, {}},
           {{"-api-key=k1"}, Outcome::kParsed, "k1", false, 0, {}},
           {{"--api-key=a=b"}, Outcome::kParsed, "a=b", false, 0, {}},
           {{"-api-key="}, Outcome::kParsed, "", false, 0, {}},
           {{"-api-key", "-debug"}, Outcome::kParsed, "-debug", false, 0, {}},  // a value may start with -
           {{"-api-key", "a", "-api-key", "b"}, Outcome::kParsed, "b", false, 0, {}},
           {{"-debug"}, Outcome::kParsed, "", true, 0, {}},
           {{"--debug=true"}, Outcome::kParsed, "", true, 0, {}},
           {{"-debug=false"}, Outcome::kParsed, "", false, 0, {}},
           {{"-debug=0"}, Outcome::kParsed, "", false, 0, {}},
           {{"-debug=T"}, Outcome::kParsed, "", true, 0, {}},
           // A boolean never takes the next argument; "false" is the first non-flag and ends parsing.
           {{"-debug", "false", "-api-key", "x"}, Outcome::kParsed, "", true, 0, {"false", "-api-key", "x"}},
           {{"-timeout-minutes", "30"}, Outcome::kParsed, "", false, 30, {}},
           {{"-timeout-minutes=-5"}, Outcome::kParsed, "", false, -5, {}},
           {{"-timeout-minutes=0x10"}, Outcome::kParsed, "", false, 16, {}},
           {{"-timeout-minutes=9223372036854775807"}, Outcome::kParsed, "", false,
            std::numeric_limits<int64_t>::max(), {}},
           {{"pos", "-debug"}, Outcome::kParsed, "", false, 0, {"pos", "-debug"}},
           {{"-debug", "--", "-api-key", "x"}, Outcome::kParsed, "", true, 0, {"-api-key", "x"}},
           {{"-", "-debug"}, Outcome::kParsed, "", false, 0, {"-", "-debug"}},
           {{"-h"}, Outcome::kHelp, "", false, 0, {}},
           {{"--help"}, Outcome::kHelp, "", false, 0, {}},
           {{"-debug", "-help"}, Outcome::kHelp, "", true, 0, {}},
           {{"-nope"}, Outcome::kRejected, "", false, 0, {}},
           {{"-api-key"}, Outcome::kRejected, "", false, 0, {}},
           {{"-timeout-minutes", "ten"}, Outcome::kRejected, "", false, 0, {}},
           {{"-timeout-minutes=1.5"}, Outcome::kRejected, "", false, 0, {}},
           {{"-timeout-minutes=9223372036854775808"}, Outcome::kRejected, "", false, 0, {}},
           {{"-timeout-minutes="}, Outcome::kRejected, "", false, 0, {}},
           {{"-debug=maybe"}, Outcome::kRejected, "", false, 0, {}},
           {{"---debug"}, Outcome::kRejected, "", false, 0, {}},
           {{"-=x"}, Outcome::kRejected, "", false, 0, {}},
       }) {
    std::string name;
    // The joined arguments label a failed expectation, since the rows have no names of their own.
    for (const auto& a : c.args) name += a + " ";
    // A new set is built for each row because Parse clears only the remaining arguments; with a
    // shared set, "k1" from one row would still be read in the next.
    FlagSet flags = scannerFlags();
    FlagSet::Parsed parsed = flags.Parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << name << parsed.problem;
    // For a rejected row just the outcome and the presence of a message are checked; its remaining
    // columns are fillers.
    if (c.outcome == Outcome::kRejected) {
      EXPECT_FALSE(parsed.problem.empty()) << name;
      continue;
    }
    // Help rows are checked here too: in "-debug -help" the debug flag was stored before help
    // ended the pass, so it reads true.
    EXPECT_EQ(flags.Text("api-key"), c.apiKey) << name;
    EXPECT_EQ(flags.Bool("debug"), c.debug) << name;
    EXPECT_EQ(flags.Int("timeout-minutes"), c.timeout) << name;
    if (c.outcome == Outcome::kParsed) {
      EXPECT_EQ(flags.Rest(), c.rest) << name;
    }
  }
}

TEST(FlagSet, RejectionNamesTheProblem) {
  // One set serves both calls, as neither stores a value. The second message shows a single dash
  // although two were typed, because it is built from the bare name.
  FlagSet flags = scannerFlags();
  EXPECT_EQ(flags.Parse({"-nope"}).problem, "flag provided but not defined: -nope");
  EXPECT_EQ(flags.Parse({"--max-cpus"}).problem, "flag needs an argument: -max-cpus");
}

// The fragments are searched for separately, so their order is left open. The newline straight
// after "-debug" and "-diagnostics" shows that a boolean is listed without a type word, unlike
// "-api-key string".
TEST(FlagSet, UsageListsEveryFlagWithItsHelp) {
  const std::string usage = scannerFlags().Usage();
  for (const char* line :
       {"-api-key string", "API key for authentication", "-vm-type string", "Type of the virtual machine",
        "-output string", "Scanning output: stdout, stderr, none", "-hostname string", "Hostname of the machine",
        "-select-catalogers string", "Comma-separated list of catalogers to use", "-debug\n",
        "Log every task the scan runs, to diagnose a scan that does not finish", "-diagnostics\n",
        "Explain this scan: where its time went, and what to change if it took too long", "-timeout-minutes int",
        "Maximum duration of a single scan", "-max-cpus int",
        "How many processors the scan may use, overriding the share of the host it is normally allowed",
        "-cloud-url string", "Override the Orvane cloud URL"})
    EXPECT_NE(usage.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace orv::scanner

namespace orv::scanner {
namespace {

// The flag has to be reached as a flag and end up true. In "-help -version" the pass ends at the
// first argument, so the second is not looked at, and "-version=false" parses well but still gives
// false.
TEST(VersionRequested, OnlyACommandLineThatParsesAndSetsVersion) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"--version"}, true},
           {{"-version"}, true},
           {{"-debug", "-version"}, true},
           {{"-version=false"}, false},
           {{"-api-key", "-version"}, false},  // the value of -api-key, not a flag
           {{"-no-such-flag", "-version"}, false},  // rejected: the run prints usage, exit 2
           {{"-help", "-version"}, false},
           {{"extra", "-version"}, false},  // flags end at the first non-flag
           {{}, false},
       })
    EXPECT_EQ(versionRequested(c.args), c.want) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace orv::scanner
