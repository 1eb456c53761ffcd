/*
 * Checks the kernel, Node.js and Python families against small JSON artifacts parsed on the spot.
 * The tables run each artifact through a family's GetRelevantArtifactVersion and compare both the
 * version returned and the line logged, since the two together tell a member without a version
 * from a non-member. Further tests cover which versions count as old and how an artifact is
 * matched against them. Parsed documents stay in local variables while they are examined, because
 * the versions returned are views into them.
 */
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/compact_json.h"
#include "base/logger.h"
#include "sbom/versionhelpers/linuxkernel.h"
#include "sbom/versionhelpers/nodejs.h"
#include "sbom/versionhelpers/python.h"

namespace orv::sbom::versionhelpers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the document itself, not its root, so that the caller keeps the tree alive while it uses
// values and views from it. A parse failure is recorded with EXPECT, as ASSERT cannot be used in a
// function that returns a value; the empty object then lets the test run on.
json::CompactJson artifact(std::string_view json) {
  auto doc = json::CompactJson::Parse(json);
  EXPECT_TRUE(doc) << json;
  return doc ? std::move(*doc) : *json::CompactJson::Parse("{}");
}

// An empty version with a non-empty log means a family member that has no version; both empty
// means the artifact is not in the family.
struct FamilyCase {
  std::string_view json;
  std::string_view version;  // what GetRelevantArtifactVersion gives
  std::string_view log;      // the line it logs, empty for none
};

// The module case shows why the order of stripping matters: "linux-modules-extra-5.15.0-1051-aws"
// loses "linux-modules-", then "-aws", then "extra-", leaving "5.15.0-1051". That comes from the
// name; the package's own version, "5.15.0-1051.56", is not used. An image package is the reverse:
// its name only admits it and its version is returned. The metadata given as a plain string checks
// that a non-object is passed over.
TEST(LinuxKernel, GetRelevantArtifactVersionAppliesTheFirstRuleThatFits) {
  for (const FamilyCase& c : std::initializer_list<FamilyCase>{
           {R"({"type":"linux-kernel","name":"linux-kernel","version":"5.14.0-362.8.1.el9_3.x86_64"})",
            "5.14.0-362.8.1.el9_3", "Got Linux Kernel artifact with version: 5.14.0-362.8.1.el9_3"},
           // Each arch suffix is tried once, in list order.
           {R"({"type":"linux-kernel","version":"6.1.0.aarch64.noarch"})", "6.1.0.aarch64",
            "Got Linux Kernel artifact with version: 6.1.0.aarch64"},
           {R"({"name":"linux-modules-extra-5.15.0-1051-aws","type":"deb","version":"5.15.0-1051.56"})",
            "5.15.0-1051", "Got Linux modules/image with name: 5.15.0-1051"},
           {R"({"name":"linux-modules-5.15.0-1051-generic"})", "5.15.0-1051",
            "Got Linux modules/image with name: 5.15.0-1051"},
           {R"({"name":"linux-image-5.10.0-26-amd64","type":"deb","version":"5.10.197-1"})", "5.10.197-1",
            "Got Linux image with version: 5.10.197-1"},
           {R"({"name":"linux-image-amd64","type":"deb","version":"5.10.197-1"})", "", ""},
           {R"({"name":"linux-image-generic","type":"deb","version":"5.15.0.91"})", "", ""},
           {R"({"name":"kernel-core","type":"rpm","version":"5.14.0-362.8.1.rt14","metadata":{"sourceRpm":"kernel-rt-5.14.0-362.8.1.src.rpm"}})",
            "5.14.0-362.8.1.rt14", "Got RHEL kernel-derived RPM artifact: kernel-core version: 5.14.0-362.8.1.rt14"},
           {R"({"name":"kernel-headers","type":"rpm","version":"5.14.0","metadata":{"sourceRpm":"kernel-headers-5.14.0.src.rpm"}})",
            "", ""},
           {R"({"name":"kernel-core","type":"rpm","version":"","metadata":{"sourceRpm":"kernel-5.14.0.src.rpm"}})", "", ""},
           {R"({"name":"kernel-core","type":"rpm","version":"5.14.0","metadata":"kernel-5.14.0.src.rpm"})", "", ""},
           {R"({"type":"linux-kernel","version":""})", "", ""},
       }) {
    // One capture per case, so that the lines compared belong to this artifact alone.
    base::LogCapture logs;
    auto a = artifact(c.json);
    EXPECT_EQ(linuxkernel::GetRelevantArtifactVersion(a.Root()), c.version) << c.json;
    if (c.log.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty()) << c.json;
    } else {
      EXPECT_THAT(logs.Lines(), ElementsAre(std::string(c.log))) << c.json;
    }
  }
}

// The pattern allows at most one of the listed flavours and then needs "-" and a digit. So
// "kernel-headers-" fails at the "h", "kernel-rt-debug-" fails because a second flavour follows
// the first, and "xkernel-" fails because the match is anchored at the start.
TEST(LinuxKernel, IsKernelDerivedRPMMatchesKernelSourcePackagesOnly) {
  struct Case { std::string_view sourceRpm; bool want; };
  for (const Case& c : std::initializer_list<Case>{{"kernel-5.14.0-362.src.rpm", true},
                                                   {"kernel-rt-5.14.0.src.rpm", true},
                                                   {"kernel-debug-5.14.0.src.rpm", true},
                                                   {"kernel-zfcpdump-5.14.0.src.rpm", true},
                                                   {"kernel-uki-virt-5.14.0.src.rpm", true},
                                                   {"kernel-headers-5.14.0.src.rpm", false},
                                                   {"kernel-srpm-macros-1.0.src.rpm", false},
                                                   {"kernel-rt-debug-5.14.0.src.rpm", false},
                                                   {"xkernel-5.14.0.src.rpm", false},
                                                   {"", false}}) {
    auto a = artifact(std::string(R"({"type":"rpm","metadata":{"sourceRpm":")") + std::string(c.sourceRpm) + "\"}}");
    EXPECT_EQ(linuxkernel::IsKernelDerivedRPM(a.Root()), c.want) << c.sourceRpm;
  }
  // The source package name would match here; the type alone rules the artifact out.
  auto deb = artifact(R"({"type":"deb","metadata":{"sourceRpm":"kernel-5.14.0.src.rpm"}})");
  EXPECT_FALSE(linuxkernel::IsKernelDerivedRPM(deb.Root()));
}

// With "5.15.0-1051-aws" as the latest, its base "5.15.0-1051" is skipped too, while
// "5.15.0-1050-aws" gives two entries: itself and the form without its flavour, which is how
// module package names yield it.
TEST(LinuxKernel, GetOldVersionsKeepsTheLatestInEitherSpelling) {
  EXPECT_THAT(linuxkernel::GetOldVersions({"5.15.0-1051-aws", "5.15.0-1050-aws", "5.15.0-1051"}, "5.15.0-1051-aws"),
              ElementsAre("5.15.0-1050-aws", "5.15.0-1050"));
  // The latest seen first without its flavour: the flavoured spelling of the same kernel is not old.
  EXPECT_THAT(linuxkernel::GetOldVersions({"5.15.0-1051", "5.15.0-1050", "5.15.0-1051-aws", "5.15.0-1050"}, "5.15.0-1051"),
              ElementsAre("5.15.0-1050", "5.15.0-1050"));
  EXPECT_THAT(linuxkernel::GetOldVersions({}, ""), IsEmpty());
}

// Lookup tries the whole version, then each prefix ending before a dot. For
// "5.15.0-1050.56~20.04.1" these are "5", "5.15" and "5.15.0-1050", and the last one hits.
// "5.15.0-10500" offers only "5" and "5.15" besides itself, so a longer build number is not
// mistaken for the old one. The name plays no part, hence "anything".
TEST(LinuxKernel, IsOldVersionMatchesWholeVersionsOrDotPrefixes) {
  OldVersions old({"5.15.0-1050", "6.1.0-17"});
  struct Case { std::string_view json; bool want; };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"name":"linux-modules-5.15.0-1050-aws","version":"5.15.0-1050.56~20.04.1"})", true},
           {R"({"name":"anything","version":"5.15.0-1050"})", true},
           {R"({"name":"anything","version":"5.15.0-1050.x86_64"})", true},
           {R"({"name":"anything","version":"5.15.0-10500"})", false},
           {R"({"name":"anything","version":"5.15.0"})", false},
           {R"({"name":"anything","version":"6.1.0-17.1.2"})", true},
           {R"({"name":"anything","version":""})", false},
           {R"({"name":"anything"})", false},
       }) {
    auto a = artifact(c.json);
    EXPECT_EQ(linuxkernel::IsOldVersion(a.Root(), old), c.want) << c.json;
  }
}

TEST(NodeJs, OnlyTheNodeBinaryBelongsAndAnEmptyVersionIsNeverOld) {
  // Spans the whole test: the lines expected below come from two rounds of calls, as IsOldVersion
  // on a Value logs again for every member, and the npm package adds none.
  base::LogCapture logs;
  auto node = artifact(R"({"type":"binary","name":"node","version":"16.20.2"})");
  auto empty = artifact(R"({"type":"binary","name":"node","version":""})");
  auto npm = artifact(R"({"type":"npm","name":"node","version":"16.20.2"})");
  EXPECT_EQ(nodejs::GetRelevantArtifactVersion(node.Root()), "16.20.2");
  EXPECT_EQ(nodejs::GetRelevantArtifactVersion(empty.Root()), "");
  EXPECT_EQ(nodejs::GetRelevantArtifactVersion(npm.Root()), "");
  // The empty string is put in the old list on purpose, so that the empty artifact is refused by
  // the check for an empty version and not merely by a failed lookup.
  OldVersions old({"16.20.2", ""});
  EXPECT_TRUE(nodejs::IsOldVersion(node.Root(), old));
  EXPECT_FALSE(nodejs::IsOldVersion(empty.Root(), old));
  EXPECT_FALSE(nodejs::IsOldVersion(npm.Root(), old));
  EXPECT_THAT(logs.Lines(), ElementsAre("Got Node.js binary artifact with version: 16.20.2",
                                        "Got Node.js binary artifact with version: ",
                                        "Got Node.js binary artifact with version: 16.20.2",
                                        "Got Node.js binary artifact with version: "));
  EXPECT_THAT(nodejs::GetOldVersions({"16.20.2", "18.19.0", "16.20.2"}, "18.19.0"), ElementsAre("16.20.2", "16.20.2"));
}

// The non-members sit close to the accepted names: "python3-minimal" lacks the dot after
// "python3", and "python3.9" is accepted as a DEB but not as an RPM.
TEST(Python, TableOfFamilyMembers) {
  for (const FamilyCase& c : std::initializer_list<FamilyCase>{
           {R"({"type":"binary","name":"python","version":"3.10.12-x"})", "3.10.12-x",
            "Got Python binary artifact with version: 3.10.12-x"},
           {R"({"type":"rpm","name":"python3","version":"3.9.18-1.el9"})", "3.9.18",
            "Got Python 3 RPM artifact with version: 3.9.18"},
           {R"({"type":"deb","name":"python","version":"2.7.17-2"})", "2.7.17", "Got Python 2 DEB artifact with version: 2.7.17"},
           {R"({"type":"deb","name":"python3","version":"3.8.2-0ubuntu2"})", "3.8.2",
            "Got Python 3 DEB artifact with version: 3.8.2"},
           {R"({"type":"deb","name":"python3.8","version":"3.8.10-0ubuntu1~20.04.9"})", "3.8.10",
            "Got Python 3 DEB artifact with version: 3.8.10"},
           {R"({"type":"deb","name":"python3.11","version":"3.11.0~rc1-1~22.04"})", "3.11.0",
            "Got Python 3 DEB artifact with version: 3.11.0"},
           {R"({"type":"deb","name":"python2.7","version":"2.7.18-13"})", "2.7.18", "Got Python 2 DEB artifact with version: 2.7.18"},
           {R"({"type":"rpm","name":"python38","version":"3.8.17-2.module+el8"})", "3.8.17",
            "Got Python 38 RPM artifact with version: 3.8.17"},
           {R"({"type":"deb","name":"python3-minimal","version":"3.8.2-0ubuntu2"})", "", ""},
           {R"({"type":"rpm","name":"python3.9","version":"3.9.18-1.el9"})", "", ""},
           {R"({"type":"python","name":"python","version":"3.9.18"})", "", ""},
           {R"({"type":"deb","name":"python3","version":""})", "", "Got Python 3 DEB artifact with version: "},
       }) {
    base::LogCapture logs;
    auto a = artifact(c.json);
    EXPECT_EQ(python::GetRelevantArtifactVersion(a.Root()), c.version) << c.json;
    if (c.log.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty()) << c.json;
    } else {
      EXPECT_THAT(logs.Lines(), ElementsAre(std::string(c.log))) << c.json;
    }
  }
  // The version is cut to "3.8.10" before lookup, and the match is exact: "3.8.1" is a textual
  // prefix of it but does not make it old. The kernel family's dot-prefix rule does not apply
  // here.
  auto py = artifact(R"({"type":"deb","name":"python3.8","version":"3.8.10-0ubuntu1~20.04.9"})");
  EXPECT_TRUE(python::IsOldVersion(py.Root(), OldVersions({"3.8.10"})));
  EXPECT_FALSE(python::IsOldVersion(py.Root(), OldVersions({"3.8.1"})));
}

}  // namespace
}  // namespace orv::sbom::versionhelpers
