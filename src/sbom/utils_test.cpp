#include "sbom/utils.h"
#include "testing/temp_dir.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace orv::sbom {
namespace {

TEST(CompareVersions, OrdersVersionsByTheSystemGrammar) {
  struct Case { std::string_view a, b; int want; };
  for (const Case& c : std::initializer_list<Case>{
           // The examples the filtering is known to rely on.
           {"5.15.0-1051-aws", "5.15.0-1052", -1},
           {"5.14.0-362.8.1.el9_3", "5.14.0-362.24.1.el9_3", -1},
           {"3.10.12", "3.8.10", 1},
           {"1.2", "1.2.0", 0},
           {"v1.2.3", "1.2.3", 0},
           {"1.2.3+build5", "1.2.3", 0},
           {"1.0.0-rc1", "1.0.0", -1},
           {"5.15.0-1051", "5.15.0", -1},
           {"1.2.3.4", "1.2.3", 1},
           {"1.2.3.0-rc1", "1.2.3", 0},
           {"abc", "1.0", -1},
           {"abc", "abd", -1},
           // Symmetric forms and our own.
           {"1.0", "abc", 1},
           {"5.15.0-1052", "5.15.0-1051-aws", 1},
           {"5.15.0-1051-azure", "5.15.0-1051-generic", 0},
           {"5.15.0-1051-generic-aws", "5.15.0-1051", 0},  // each flavour suffix is tried once, in order
           {"5.15.0-1051-aws-generic", "5.15.0-1051", 1},  // so "-aws" stays when "-generic" follows it
           {"1.0.0", "1.0.0-rc1", 1},
           {"1.0.0-rc1", "1.0.0-rc2", -1},
           {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},        // a missing identifier is lower than a numeric one
           {"1.0.0-rc.1", "1.0.0-rc.beta", -1},       // numeric lower than non-numeric
           {"1.0.0-alpha", "1.0.0-1", 1},             // numeric lower than non-numeric
           {"1.0.0-01", "1.0.0-1", -1},               // equal values spelt differently: the first is lower
           {"1.0.0-1", "1.0.0-01", -1},
           {"1.0.0-10", "1.0.0-9", 1},
           {"1.2.3-beta", "1.2.3beta", 0},             // both forms give the same pre-release text
           {"1.2.3~rc1", "1.2.3", -1},
           {"1.2-", "1.2", -1},                        // "-" alone is a pre-release
           {"1.2.3+a", "1.2.3+b", 0},
           {"1.2.3-rc1+a", "1.2.3-rc1+b", 0},
           {"01.2.3", "1.2.3", 0},
           {"9223372036854775807", "9223372036854775806", 1},
           {"9223372036854775808", "1.0", -1},         // a core number beyond 64 bits does not parse
           {"1.0.0-9223372036854775808", "1.0.0-9223372036854775807", 1},  // too big: non-numeric
           {"1..2", "1.2", -1},
           {"1.2.", "1.2", -1},
           {"V1.2", "1.2", -1},                        // only a lower-case v
           {"1.2_3", "1.2.3", 0},                      // the underscore retry
           {"1_2_x", "1_2_y", -1},                     // the retry fails for both: byte order
           {"1.2.3-a_b", "1.2.3-a", -1},               // retry: pre-release a.b against a
           {"", "", 0},
           {"", "0", -1},
           {"1.0.0-0.3.7", "1.0.0-0.3.8", -1},
           {"1.0.0-x.7.z.92", "1.0.0-x.7.z.92", 0},
           {"1.0.0--1", "1.0.0--2", 1},                // "-1" and "-2" are negative numbers
           {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", "0", 1},
       }) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(CompareVersions, PreReleasesOfDifferentLengthCompareByTheMissingIdentifierRule) {
  // A missing identifier counts as empty: lower than a numeric one, higher than a non-numeric one.
  EXPECT_EQ(CompareVersions("1.0.0-rc", "1.0.0-rc.1"), -1);
  EXPECT_EQ(CompareVersions("1.0.0-rc", "1.0.0-rc.beta"), 1);
}

TEST(StringHelpers, AffixesAreTriedOnceInListOrder) {
  constexpr std::array<std::string_view, 2> modulesThenExtra = {"linux-modules-", "extra-"};
  constexpr std::array<std::string_view, 2> extraThenModules = {"extra-", "linux-modules-"};
  EXPECT_EQ(RemovePrefixes("linux-modules-extra-5.15.0", modulesThenExtra), "5.15.0");
  EXPECT_EQ(RemovePrefixes("linux-modules-extra-5.15.0", extraThenModules), "extra-5.15.0");
  EXPECT_EQ(RemoveSuffixes("5.15.0-1-generic-aws", kKernelFlavourSuffixes), "5.15.0-1");
  EXPECT_EQ(RemoveSuffixes("5.15.0-1-aws-generic", kKernelFlavourSuffixes), "5.15.0-1-aws");
  EXPECT_EQ(RemovePrefix("", ""), "");
  EXPECT_EQ(RemoveSuffix("abc", "abc"), "");
  EXPECT_TRUE(HasSuffixes("5.15.0-1-azure", kKernelFlavourSuffixes));
  EXPECT_FALSE(HasSuffixes("", std::array<std::string_view, 1>{""}));
  EXPECT_TRUE(HasPrefixes("a", std::array<std::string_view, 1>{""}));
  EXPECT_FALSE(HasPrefixes("abc", std::array<std::string_view, 2>{"b", "c"}));
}

TEST(GetArtifactDataFromMap, WrongTypesReadAsEmpty) {
  auto doc = json::CompactJson::Parse(R"({"version":1,"type":"deb","name":null,"id":["x"],"Name":"upper"})");
  ASSERT_TRUE(doc);
  ArtifactData d = GetArtifactDataFromMap(doc->Root());
  EXPECT_EQ(d.Version, "");
  EXPECT_EQ(d.Type, "deb");
  EXPECT_EQ(d.Name, "");  // member names are exact here
  EXPECT_EQ(d.Id, "");
}

// A file holding content, in a directory of its own.
class TempFile {
 public:
  explicit TempFile(std::string_view content) { std::ofstream(path_) << content; }
  const std::string& Path() const { return path_; }

 private:
  testing::TempDir dir_{"orv-sbom-utils"};
  std::string path_ = (dir_ / "sbom.json").string();
};

TEST(GetSBOM, ReadsTheFirstValueAndRefusesNonObjects) {
  {
    // -0 is the double -0, written as such.
    TempFile f(R"({"b":1,"a":[1e21,0.0000001,-0]}{"ignored":true} trailing)");
    auto doc = GetSBOM(f.Path());
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(*MarshalSBOM(*doc), R"({"a":[1e+21,1e-7,-0],"b":1})");
  }
  {
    TempFile f("null");
    auto doc = GetSBOM(f.Path());
    ASSERT_TRUE(doc);
    EXPECT_EQ(*MarshalSBOM(*doc), "null");
  }
  for (std::string_view bad : {"[1,2]", "\"text\"", "12", "{\"a\":", ""}) {
    TempFile f(bad);
    auto doc = GetSBOM(f.Path());
    ASSERT_FALSE(doc) << bad;
    EXPECT_TRUE(doc.error().Text().starts_with("failed to decode SBOM file: ")) << doc.error().Text();
  }
  auto missing = GetSBOM("/nonexistent/sbom.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to open SBOM file: "));
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
}

}  // namespace
}  // namespace orv::sbom
