/*
 * Checks the install helpers: the directory layout, the host suffix chosen from a token, the
 * reading of one-value files and the test for a missing token. Most cases are table rows that name
 * their input on failure. The value-file test writes real files into a temporary directory and
 * runs both readers on each path, so their different treatment of placeholders shows side by side.
 */
#include "install/install.h"

#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace orv::install {
namespace {

TEST(Install, DirectoriesCarryTheVersion) {
  // Both directory names must end in the release version, so a build setting that drops it fails
  // here.
  EXPECT_EQ(kInstallDir, "/opt/orvane-scanner-" + std::string(kVersion));
  EXPECT_EQ(kLogDir, "/var/log/orvane-scanner-" + std::string(kVersion));
  EXPECT_EQ(InstallPath(kTokenFile), std::string(kInstallDir) + "/.token");
  EXPECT_EQ(LogPath("reports"), std::string(kLogDir) + "/reports");
}

TEST(RegionHostSuffix, FirstMatchingPrefixWins) {
  struct Case {
    std::string_view token, want;
  };
  // An unlisted region such as EU is no error; it gets the plain base domain. The leading dot is
  // part of each result.
  for (const Case& c : std::initializer_list<Case>{
           {"ORV_CI_ME_abc", ".me.base.example"},
           {"ORV_CI_US_abc", ".us.base.example"},
           {"ORV_CI_USGOV_abc", ".gov.example"},
           {"ORV_CI_AU_abc", ".au.base.example"},
           {"ORV_CI_EU_abc", ".base.example"},
           {"ORV_CI_US", ".base.example"},      // shorter than the prefix
           {"orv_ci_us_abc", ".base.example"},  // case-sensitive
           {"", ".base.example"},
       })
    EXPECT_EQ(RegionHostSuffix(c.token, "base.example", "gov.example"), c.want) << c.token;
}

TEST(ValueFiles, TrimmedValuesPlaceholdersAndFallbacks) {
  testing::TempDir dir("orv-install");
  struct Case {
    std::string_view name;
    std::optional<std::string_view> content;  // nullopt: no file
    std::optional<std::string_view> value;    // what ReadValueFile gives; nullopt: an error
    std::string_view orFallback;              // what ReadValueFileOr(path, "fb") gives
  };
  // ReadValueFile returns a placeholder as it stands; only ReadValueFileOr replaces it, so
  // "empty_vmtype" gives itself in one column and "fb" in the other. The "xempty_" row shows that
  // the mark counts only at the start. The unicode-space row has a no-break space before the value
  // and an em space after it.
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "web", "web", "web"},
           {"spaces", "  web \n", "web", "web"},
           {"unicode-space", "\u00a0web\u2003", "web", "web"},
           {"empty", "", "", "fb"},
           {"blank", " \n\t", "", "fb"},
           {"placeholder", "empty_vmtype", "empty_vmtype", "fb"},
           {"bare-placeholder", "empty_", "empty_", "fb"},
           {"not-a-placeholder", "xempty_", "xempty_", "xempty_"},
           {"missing", std::nullopt, std::nullopt, "fb"},
       }) {
    const auto path = dir / c.name;
    // The "missing" row writes nothing, so its path does not exist when it is read.
    if (c.content) {
      ASSERT_TRUE(base::WriteFile(path, *c.content));
    }
    auto v = ReadValueFile(path);
    if (c.value) {
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(*v, *c.value) << c.name;
    } else {
      EXPECT_FALSE(v) << c.name;
    }
    EXPECT_EQ(ReadValueFileOr(path, "fb"), c.orFallback) << c.name;
  }
  // A directory cannot be read: unusable, not fatal.
  std::filesystem::create_directory(dir / "dir");
  EXPECT_FALSE(ReadValueFile(dir / "dir"));
  EXPECT_EQ(ReadValueFileOr(dir / "dir", "fb"), "fb");
}

TEST(TokenUnset, OnlyEmptyOrThePlaceholder) {
  EXPECT_TRUE(TokenUnset(""));
  EXPECT_TRUE(TokenUnset(kEmptyToken));
  // The token must equal the whole placeholder, whereas ReadValueFileOr rejects anything that
  // starts with "empty_".
  EXPECT_FALSE(TokenUnset("empty_other"));
  EXPECT_FALSE(TokenUnset("ORV_CI_US_k"));
}

}  // namespace
}  // namespace orv::install
