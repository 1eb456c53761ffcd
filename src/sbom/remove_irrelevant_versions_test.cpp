/*
 * Runs the filter over fixture files and JSON built in place, and checks the outcome through its
 * written form and its log lines. load() or parse() makes a Document,
 * RemoveIrrelevantVersionsFromSbom() marks what to leave out, and ids() and relations() write the
 * document and read it back, so assertions see the output and not the marked tree. Logs are
 * checked through a LogCapture, which has to exist before the filter runs. Results on several
 * threads are compared with those on one thread. The last tests fill an IdTable directly, from one
 * thread and from several at once.
 */
#include "sbom/remove_irrelevant_versions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/logger.h"
#include "sbom/filter_file.h"
#include "sbom/families.h"
#include "testing/temp_dir.h"

namespace orv::sbom {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// The build has to define ORV_SBOM_TESTDATA as the path of the fixture directory.
const fs::path kTestdata = ORV_SBOM_TESTDATA;

// A file that fails to load is recorded as a test failure, and the test goes on with an empty
// Document instead of dereferencing an error.
Document load(const fs::path& path) {
  auto doc = GetSBOM(path);
  EXPECT_TRUE(doc) << path << ": " << doc.error().Text();
  return doc ? std::move(*doc) : Document();
}

// Takes JSON straight to a tree without GetSBOM(), so the check there that the root is an object
// or null does not apply here.
Document parse(std::string_view text) {
  auto tree = json::CompactJson::Parse(text);
  EXPECT_TRUE(tree) << text;
  return tree ? Document(std::move(*tree)) : Document();
}

// The document as written, read back as a general tree.
json::JsonDocument written(const Document& doc) {
  // If writing fails, "null" is parsed in its place, so the failure is recorded and the caller
  // still gets a tree.
  auto text = MarshalSBOM(doc);
  EXPECT_TRUE(text);
  auto back = json::ParseJson(text ? *text : "null");
  EXPECT_TRUE(back);
  return back ? std::move(*back) : json::JsonDocument();
}

// Ids in written order. The list has to be in the output and its elements need an "id", as at()
// throws otherwise.
std::vector<std::string> ids(const Document& doc, std::string_view list) {
  json::JsonDocument w = written(doc);
  std::vector<std::string> out;
  for (const bjson::value& e : w.Root().at(list).as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

// Relationships as "parent>child" in written order. Both ends have to be strings, which holds
// after filtering because malformed relationships are dropped.
std::vector<std::string> relations(const Document& doc) {
  json::JsonDocument w = written(doc);
  std::vector<std::string> out;
  for (const bjson::value& e : w.Root().at("artifactRelationships").as_array())
    out.push_back(std::string(e.at("parent").as_string()) + ">" + std::string(e.at("child").as_string()));
  return out;
}

TEST(RemoveIrrelevantVersionsFromSbom, KeepsOnlyTheNewestOfEachFamilyWithTheirFilesAndRelations) {
  base::LogCapture logs;
  Document doc = load(kTestdata / "families.syft.json");
  RemoveIrrelevantVersionsFromSbom(doc);

  // The newest kernel (1051, seen as a module name and as the flavoured kernel artifact) stays whole.
  EXPECT_THAT(ids(doc, "artifacts"),
              ElementsAre("mod1051", "img1051", "kern1051", "node18", "py310", "pymin", "rpmtools", "zlib"));
  EXPECT_THAT(ids(doc, "files"), ElementsAre("f-mod1051", "f-node18", "f-py310", "f-noname", "f-zlib"));
  EXPECT_THAT(relations(doc), ElementsAre("mod1051>f-mod1051", "node18>f-node18", "py310>f-py310", "zlib>f-zlib"));
  // A superset match: the lines about single artifacts may be there too, and the order is not
  // checked here but in the test that compares whole logs.
  EXPECT_THAT(logs.Lines(),
              IsSupersetOf({"Latest kernel version: 5.15.0-1051", "Latest Node.js version: 18.19.0",
                            "Latest Python version: 3.10.12",
                            "Old kernel versions: [5.15.0-1050 5.4.17-2136], old Node.js versions: [16.20.2], "
                            "old Python versions: [3.8.10]"}));

  auto out = MarshalSBOM(doc);
  ASSERT_TRUE(out);
  // Sorted members, compact, numbers as doubles, markup and separators escaped.
  EXPECT_TRUE(out->starts_with(R"({"artifactRelationships":[{"child":"f-mod1051","parent":"mod1051","type":"contains"},)"))
      << out->substr(0, 200);
  // The count lies above 2^53, so as a double it keeps its leading digits and is filled up with
  // zeros, and the size comes out in exponent form.
  EXPECT_NE(out->find(R"({"count":12345678901234567000,"cpes":[],"id":"zlib","name":"zlib1g","ratio":1.25e-7,"size":1e+21,)"),
            std::string::npos);
  EXPECT_NE(out->find(R"("/lib/libz.so.1 \u003c\u0026\u003e \u2028")"), std::string::npos);
}

// Compares bytes with a run on one thread, so both a different choice of elements and a different
// order would show.
TEST(RemoveIrrelevantVersionsFromSbom, TheResultDoesNotDependOnTheThreadCount) {
  base::LogCapture logs;
  for (const fs::path& path : {kTestdata / "families.syft.json", kTestdata / "syft0.12.7_ubuntu20.04-pruned.syft.json"}) {
    Document one = load(path);
    RemoveIrrelevantVersionsFromSbom(one, RemovalThreads{.Threads = 1});
    auto want = MarshalSBOM(one);
    ASSERT_TRUE(want);
    for (int threads : {2, 3, 4, 8}) {
      // Every list split, however short.
      Document doc = load(path);
      // The filter marks the document it is given, so each run starts from a fresh load.
      RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = threads, .PerThreadAtLeast = 1});
      auto got = MarshalSBOM(doc);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want) << path << ", " << threads << " threads";
    }
  }
}

// Many members of every family, spread over the whole artifact list, with the cases that log without
// giving a version, nameless artifacts, non-objects, and kernel-derived RPMs related to other packages.
std::string manyFamilies() {
  // Builds 400 numbered artifacts, each with one file "f<i>" and a relationship to it, so that
  // removing an artifact has a visible effect on all three lists.
  std::string artifacts, files, relations;
  auto add = [](std::string& list, const std::string& e) { list += (list.empty() ? "" : ",") + e; };
  for (int i = 0; i < 400; ++i) {
    std::string id = "a" + std::to_string(i);
    std::string body;
    // Each case comes up 20 times, at i = case + 20 * m. A remainder by 7 or 3 therefore varies
    // from one to the next, while a remainder by 4 or 5 is fixed by the case: case 0 runs through
    // 1000 to 1006, but case 2 has i % 5 == 2 and so gives 16.0.0, 16.0.1 and 16.0.2.
    switch (i % 20) {
      case 0: body = fmt::format(R"("name":"linux-modules-5.15.0-{0}-aws","type":"deb","version":"5.15.0-{0}.{1}")", 1000 + i % 7, i); break;
      case 1: body = fmt::format(R"("name":"linux","type":"linux-kernel","version":"5.15.0-{}-generic.x86_64")", 1000 + i % 5); break;
      case 2: body = fmt::format(R"("name":"node","type":"binary","version":"{}.0.{}")", 14 + i % 5, i % 3); break;
      case 3: body = fmt::format(R"("name":"python3.{0}","type":"deb","version":"3.{0}.{1}-1ubuntu~20.04")", 8 + i % 3, i % 4); break;
      case 4: body = fmt::format(R"("name":"kernel-core","type":"rpm","version":"5.14.0-{0}.el9_3","metadata":{{"sourceRpm":"kernel-5.14.0-{0}.src.rpm"}})", i % 6); break;
      case 5: body = R"("type":"deb","version":"1.0")"; break;
      case 6: body = R"("name":"node","type":"binary","version":"")"; break;
      case 7: body = fmt::format(R"("name":"linux-image-5.10.0-{}-amd64","type":"deb","version":"5.10.{}-1")", i % 4, 190 + i % 4); break;
      case 8: body = R"("name":"linux-modules-","type":"deb","version":"1")"; break;
      case 9: body = fmt::format(R"("name":"python","type":"binary","version":"3.{}.1")", i % 5); break;
      // A version that looks like a kernel's under a package name that is not one.
      case 10: body = fmt::format(R"("name":"pkg{}","type":"deb","version":"5.15.0-{}.3")", i, 1000 + i % 7); break;
      default: body = fmt::format(R"("name":"pkg{0}","type":"deb","version":"1.{0}")", i); break;
    }
    add(artifacts, fmt::format(R"({{"id":"{}",{}}})", id, body));
    // Eight strings among the objects, after i = 25, 75 and so on to 375. From the first one on,
    // an artifact's place in the list is no longer a fixed distance from i.
    if (i % 50 == 25) add(artifacts, R"("not an object")");
    add(files, fmt::format(R"({{"id":"f{}"}})", i));
    add(relations, fmt::format(R"({{"parent":"{}","child":"f{}","type":"contains"}})", id, i));
    // Ties a kernel RPM to another artifact. With i % 20 == 4, i + 7 has remainder 11, a plain
    // package: a4 is related to a11.
    if (i % 20 == 4) add(relations, fmt::format(R"({{"parent":"{}","child":"a{}","type":"dependency-of"}})", id, i + 7));
  }
  // Node.js versions of which one ties with two that do not tie with each other: the first list range
  // holds 100.2.3.0-rc1, the last one 100.2.3 and then 100.2.3.0. One pass in artifact order makes
  // 100.2.3.0 the latest (it beats the rc1; 100.2.3 ties with the rc1); folding the last range on its own
  // first (100.2.3 ties with 100.2.3.0) and then with the rest would keep the rc1.
  return fmt::format(R"({{"artifacts":[{},{},{},{}],"files":[{}],"artifactRelationships":[{}]}})",
                     R"({"id":"n1","name":"node","type":"binary","version":"100.2.3.0-rc1"})", artifacts,
                     R"({"id":"n2","name":"node","type":"binary","version":"100.2.3"})",
                     R"({"id":"n3","name":"node","type":"binary","version":"100.2.3.0"})", files, relations);
}

// What the families log when asked one artifact at a time, logging as they go, in the order the filter
// asks them.
std::vector<std::string> oneArtifactAtATime(Value root) {
  // A plain model of the filter's two passes, written as simple loops on one thread, that the real
  // log is held against. The first pass finds the versions and the latest of each family, the
  // second asks which artifacts are old.
  base::LogCapture logs;
  Value artifacts = root.Find("artifacts");
  std::vector<std::string> versions[kFamilies.size()];
  std::string latest[kFamilies.size()];
  for (std::size_t i = 0; i < artifacts.Size(); ++i) {
    Value a = artifacts[i];
    if (!a.IsObject()) continue;
    for (std::size_t k = 0; k < kFamilies.size(); ++k) {
      // A new ArtifactReader for each question, so the model carries no reader state from one
      // artifact or family to the next.
      Found f = kFamilies[k].Find(ArtifactReader(a).Read(a));
      LogFound(f);
      // A family may have something to log and still give no version. The line is logged above,
      // and the next family is then asked about the same artifact.
      if (f.Version.empty()) continue;
      versions[k].emplace_back(f.Version);
      // Only a strictly greater version takes over, so among equal ones the first in artifact
      // order stays the latest. The break below gives an artifact to the first family that finds a
      // version in it.
      if (latest[k].empty() || CompareVersions(f.Version, latest[k]) == 1) latest[k] = f.Version;
      break;
    }
  }
  std::vector<OldVersions> old;
  // Needs the finished first pass: what is old depends on the latest version of the whole list.
  for (std::size_t k = 0; k < kFamilies.size(); ++k) old.emplace_back(kFamilies[k].OldOf(versions[k], latest[k]));
  for (std::size_t i = 0; i < artifacts.Size(); ++i) {
    Value a = artifacts[i];
    ArtifactData d = GetArtifactDataFromMap(a);
    // Artifacts without a name or version are not put to the families in the second pass, so they
    // add no lines here, though the first pass does ask about them.
    if (!a.IsObject() || d.Name.empty() || d.Version.empty()) continue;
    for (std::size_t k = 0; k < kFamilies.size(); ++k) {
      std::vector<Found> lines;
      const bool isOld = kFamilies[k].IsOld(ArtifactReader(a).Read(a), old[k], lines);
      for (const Found& f : lines) LogFound(f);
      // The first family that calls the artifact old ends the questions, after its own lines are
      // logged. Later families then log nothing for it.
      if (isOld) break;
    }
  }
  return logs.Lines();
}

TEST(RemoveIrrelevantVersionsFromSbom, LogsTheSameLinesInTheSameOrderOnAnyNumberOfThreads) {
  const std::string text = manyFamilies();
  std::vector<std::string> oneLog;
  std::string oneOut;
  {
    // This capture ends with the block, before oneArtifactAtATime() opens one of its own.
    base::LogCapture logs;
    Document doc = parse(text);
    RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = 1});
    oneLog = logs.Lines();
    oneOut = *MarshalSBOM(doc);
  }
  // The helpers' lines are those of asking them one artifact at a time.
  std::vector<std::string> got;
  // The summary lines ("Latest ...", "Old ...") come from the filter itself and not from the
  // model, so they are left out of this comparison.
  for (const std::string& line : oneLog)
    if (line.starts_with("Got ")) got.push_back(line);
  EXPECT_EQ(got, oneArtifactAtATime(parse(text).Root()));
  // Guards against two logs that agree because they are nearly empty.
  EXPECT_GT(got.size(), 150u);
  EXPECT_THAT(oneLog, Contains("Latest Node.js version: 100.2.3.0"));
  // Case 0 of manyFamilies() reaches this number first at i = 20, as 20 % 7 is 6.
  EXPECT_THAT(oneLog, Contains("Latest kernel version: 5.15.0-1006"));

  for (int threads : {2, 4, 7}) {
    // Both minimums take this value, so the walks over the artifacts are cut as finely as the
    // others. At 64, the 411 artifacts (400 numbered, 8 strings, 3 Node.js) still make several
    // parts.
    for (std::size_t per : {1, 3, 64}) {
      base::LogCapture logs;
      Document doc = parse(text);
      RemoveIrrelevantVersionsFromSbom(
          doc, RemovalThreads{.Threads = threads, .PerThreadAtLeast = per, .ArtifactsPerThreadAtLeast = per});
      // The whole log is compared, order included, so lines gathered by parallel parts have to
      // come out in artifact order.
      EXPECT_EQ(logs.Lines(), oneLog) << threads << " threads, " << per;
      EXPECT_EQ(*MarshalSBOM(doc), oneOut) << threads << " threads, " << per;
    }
  }
}

TEST(RemoveIrrelevantVersionsFromSbom, EmptyListsStayListsAndMissingMembersStayMissing) {
  base::LogCapture logs;
  // "a" has no name and goes, and its relationship goes with it. The 3 in "files" goes because it
  // is not an object. Both lists are then written as [] rather than left out, and the unrelated
  // "x" keeps its null.
  Document doc = parse(R"({"artifacts":[{"id":"a","version":"1"},{"id":"n","name":"node","type":"binary","version":"1"}],
                           "files":[3],"artifactRelationships":[{"parent":"a","child":"x"}],"x":null})");
  RemoveIrrelevantVersionsFromSbom(doc);
  EXPECT_EQ(*MarshalSBOM(doc),
            R"({"artifactRelationships":[],"artifacts":[{"id":"n","name":"node","type":"binary","version":"1"}],"files":[],"x":null})");

  Document noRelations = parse(R"({"artifacts":[{"id":"a","name":"node","type":"binary","version":"1"},
                                                 {"id":"b","name":"node","type":"binary","version":"2"}],
                                  "files":{"not":"a list"}})");
  // A "files" that is not a list passes through untouched, and the missing relationships do not
  // appear in the output as an empty list.
  RemoveIrrelevantVersionsFromSbom(noRelations);
  EXPECT_EQ(*MarshalSBOM(noRelations),
            R"({"artifacts":[{"id":"b","name":"node","type":"binary","version":"2"}],"files":{"not":"a list"}})");

  // A null root has none of the three lists, so nothing is marked and it is written as it was
  // read.
  Document null = parse("null");
  RemoveIrrelevantVersionsFromSbom(null);
  EXPECT_EQ(*MarshalSBOM(null), "null");
  // The summary line is logged even when no version is old, with empty brackets for each family.
  EXPECT_THAT(logs.Lines(), Contains("Old kernel versions: [], old Node.js versions: [], old Python versions: []"));
}

TEST(RemoveIrrelevantVersionsFromSbom, RelationshipsGoWhenAnEndIsRemovedOrTheyAreMalformed) {
  base::LogCapture logs;
  for (int threads : {1, 3}) {
    // n16 is old and takes f16 with it, so zlib>f16 goes too although zlib stays. The string, the
    // relationship without a child and the one whose child is 5 go as malformed. Of the ten
    // relationships four remain, among them fz>zlib, where the file is the parent.
    Document doc = parse(R"({"artifacts":[{"id":"n16","name":"node","type":"binary","version":"16.20.2"},
                                          {"id":"n18","name":"node","type":"binary","version":"18.19.0"},
                                          {"id":"zlib","name":"zlib1g","type":"deb","version":"1.2"}],
                             "files":[{"id":"f16"},{"id":"f18"},{"id":"fz"}],
                             "artifactRelationships":[{"parent":"n16","child":"f16"},{"parent":"n18","child":"f18"},
                               {"parent":"zlib","child":"f16"},{"parent":"zlib","child":"fz"},"x",{"parent":"zlib"},
                               {"parent":"zlib","child":5},{"parent":"fz","child":"zlib"},{"child":"n16","parent":"n16"},
                               {"parent":"n18","child":"zlib"}]})");
    RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = threads, .PerThreadAtLeast = 1});
    EXPECT_THAT(ids(doc, "artifacts"), ElementsAre("n18", "zlib"));
    EXPECT_THAT(ids(doc, "files"), ElementsAre("f18", "fz"));
    EXPECT_THAT(relations(doc), ElementsAre("n18>f18", "zlib>fz", "fz>zlib", "n18>zlib")) << threads;
  }
}

TEST(RemoveIrrelevantVersionsFromSbom, KernelRpmRelatedArtifactsStayUnlessAnotherOldArtifactHasItsId) {
  base::LogCapture logs;
  const std::string kernels =
      R"({"id":"k1","name":"kernel-core","type":"rpm","version":"5.14.0-100.el9","metadata":{"sourceRpm":"kernel-5.14.0-100.el9.src.rpm"}},
         {"id":"k2","name":"kernel-core","type":"rpm","version":"5.14.0-200.el9","metadata":{"sourceRpm":"kernel-5.14.0-200.el9.src.rpm"}},
         {"id":"tools","name":"rpmtools","type":"rpm","version":"1"})";
  struct Case {
    std::string moreArtifacts;
    std::vector<std::string> artifacts, relations;
  };
  // In the first case k1 is just an old kernel RPM: f1 goes, but tools stays because it is an
  // artifact. In the second an old Node.js binary shares the id k1, that exception no longer
  // holds, and tools goes together with its relationship to f2.
  const Case cases[] = {
      {"", {"k2", "tools"}, {"tools>f2"}},
      // An old Node.js binary with the old kernel RPM's id: what is related to that id goes.
      {R"(,{"id":"k1","name":"node","type":"binary","version":"16.0.0"},{"id":"n18","name":"node","type":"binary","version":"18.0.0"})",
       {"k2", "n18"}, {}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      Document doc = parse(R"({"artifacts":[)" + kernels + c.moreArtifacts + R"(],"files":[{"id":"f1"},{"id":"f2"}],
          "artifactRelationships":[{"parent":"k1","child":"tools"},{"parent":"k1","child":"f1"},{"parent":"tools","child":"f2"}]})");
      RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = threads, .PerThreadAtLeast = 1});
      EXPECT_EQ(ids(doc, "artifacts"), c.artifacts) << c.moreArtifacts << ", " << threads << " threads";
      // f2 stays even where tools is removed: removal reaches one level from an old artifact, and
      // tools is not old itself, merely related to one.
      EXPECT_THAT(ids(doc, "files"), ElementsAre("f2"));
      EXPECT_EQ(relations(doc), c.relations) << c.moreArtifacts;
    }
  }
}

TEST(RemoveIrrelevantVersionsFromSbom, TiesKeepTheFirstSeenAndDuplicatesStayOld) {
  base::LogCapture logs;
  // 18.19.0 and v18.19.0 compare equal: the first one seen is the latest, the other is old.
  Document doc = parse(R"({"artifacts":[{"id":"a","name":"node","type":"binary","version":"18.19.0"},
                                        {"id":"b","name":"node","type":"binary","version":"v18.19.0"},
                                        {"id":"c","name":"node","type":"binary","version":"16.0.0"},
                                        {"id":"d","name":"node","type":"binary","version":"16.0.0"}]})");
  RemoveIrrelevantVersionsFromSbom(doc);
  EXPECT_THAT(ids(doc, "artifacts"), ElementsAre("a"));
  // Old versions are listed in artifact order, spelt as in the document ("v" included), and 16.0.0
  // is there twice because two artifacts have it.
  EXPECT_THAT(logs.Lines(), Contains("Old kernel versions: [], old Node.js versions: [v18.19.0 16.0.0 16.0.0], "
                                     "old Python versions: []"));
}

TEST(RemoveIrrelevantVersionsFromSbom, ArtifactsWithoutIdsAreDropped) {
  // Early Syft wrote no artifact ids; such artifacts cannot be told apart and are dropped.
  base::LogCapture logs;
  Document doc = load(kTestdata / "syft0.12.7_ubuntu20.04-pruned.syft.json");
  // Makes sure there is something to drop, so that the empty list below is the filter's work.
  ASSERT_EQ(doc.Root().Find("artifacts").Size(), 4u);
  // Taken from a second load, as the filter marks the document it is given.
  json::JsonDocument original = written(load(kTestdata / "syft0.12.7_ubuntu20.04-pruned.syft.json"));
  RemoveIrrelevantVersionsFromSbom(doc);
  json::JsonDocument filtered = written(doc);
  EXPECT_TRUE(filtered.Root().at("artifacts").as_array().empty());
  // With the artifacts taken out of both trees, the rest has to be equal: nothing else may change.
  filtered.Root().as_object().erase("artifacts");
  original.Root().as_object().erase("artifacts");
  EXPECT_TRUE(filtered.Root() == original.Root());
}

TEST(GetRelationArtifacts, BothDirectionsInOrderWithDuplicates) {
  Document doc = parse(R"({"artifactRelationships":[{"parent":"a","child":"b"},{"parent":"c","child":"a"},
                           {"parent":"a","child":"a"},{"parent":"a","child":"b"},{"parent":"a"},"x",
                           {"parent":"a","child":5}]})");
  // Self-relations count once for each end: the list gives b, then c from the reverse direction,
  // then a twice for a>a, then b again. The last three entries lack a usable other end and add
  // nothing.
  EXPECT_THAT(getRelationArtifacts(doc.Root(), "a"), ElementsAre("b", "c", "a", "a", "b"));
  EXPECT_TRUE(getRelationArtifacts(parse("{}").Root(), "a").empty());
}

TEST(RemoveIrrelevantVersionsFromSbom, RealDocumentsWithNothingToRemoveKeepEveryMember) {
  std::vector<fs::path> files;
  // The excluded fixture has artifacts without ids, which the filter drops, so it cannot come back
  // whole.
  for (const auto& entry : fs::directory_iterator(kTestdata))
    if (entry.path().filename().string().starts_with("syft") &&
        entry.path().filename() != "syft0.12.7_ubuntu20.04-pruned.syft.json")
      files.push_back(entry.path());
  files.push_back(fs::path(ORV_TEST_DATA_DIR) / "sboms" / "syft0.85.0_nginx-latest_debian12.syft.json");
  // Fails if the directory holds too few fixtures, where the loop below would otherwise pass with
  // little or nothing checked.
  ASSERT_GE(files.size(), 6u);
  for (const fs::path& path : files) {
    base::LogCapture logs;
    // The original as the general-purpose parser reads it, against our tree filtered and written.
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text) << path;
    auto original = json::ParseFirstJson(*text);
    ASSERT_TRUE(original) << path;
    Document filtered = load(path);
    RemoveIrrelevantVersionsFromSbom(filtered);
    auto out = MarshalSBOM(filtered);
    ASSERT_TRUE(out) << path;
    auto back = json::ParseJson(*out);
    ASSERT_TRUE(back) << path;
    // Compared as trees and not as text, because the written form sorts its members and drops
    // spacing.
    EXPECT_TRUE(back->Root() == original->Root()) << path;
    EXPECT_THAT(logs.Lines(), Contains("Old kernel versions: [], old Node.js versions: [], old Python versions: []"));
  }
}

// One ".json" at the end is cut, in lower case exactly, before ".filtered.json" is added. An
// ending in capitals stays in the name, and of a doubled ending one remains.
TEST(FilteredSbomPath, ReplacesOneExactJsonEnding) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{{"/tmp/x/sbom.json", "/tmp/x/sbom.filtered.json"},
                                                   {"/tmp/x/sbom", "/tmp/x/sbom.filtered.json"},
                                                   {"/tmp/x/sbom.JSON", "/tmp/x/sbom.JSON.filtered.json"},
                                                   {"/tmp/x/sbom.json.json", "/tmp/x/sbom.json.filtered.json"}})
    EXPECT_EQ(FilteredSbomPath(std::string(c.in)), c.want);
}

TEST(RemoveIrrelevantVersionsFromSbomFile, WritesTheFilteredCopyBesideTheInput) {
  testing::TempDir dir("orv-sbom-filter");
  fs::path in = dir.Path() / "sbom.json";
  fs::copy_file(kTestdata / "families.syft.json", in);
  auto before = base::ReadFile(in);
  base::LogCapture logs;
  // The mode of a new file depends on the umask, so it is fixed here: 0666 without 022 gives the
  // 0644 expected below. It is put back before the first assertion, since a failed ASSERT leaves
  // the test at once.
  mode_t old = umask(022);
  auto out = RemoveIrrelevantVersionsFromSbomFile(in.string());
  umask(old);
  // Copied before the expected document is filtered below, as that run logs into the same capture
  // and would change the last line.
  std::vector<std::string> lines = logs.Lines();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, (dir.Path() / "sbom.filtered.json").string());
  auto written = base::ReadFile(*out);
  ASSERT_TRUE(written);
  // The input has to stay byte for byte as it was, since the copy is written beside it.
  EXPECT_EQ(*base::ReadFile(in), *before);
  struct stat st{};
  ASSERT_EQ(stat(out->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Document expected = load(kTestdata / "families.syft.json");
  RemoveIrrelevantVersionsFromSbom(expected);
  EXPECT_EQ(*written, *MarshalSBOM(expected));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Removing irrelevant versions from SBOM...");
  EXPECT_THAT(lines, Contains("Filtered SBOM will be written to: " + *out));
  EXPECT_EQ(lines.back(), "Removed irrelevant versions from SBOM and saved to: " + *out +
                              " (size: " + std::to_string(written->size()) + " bytes)");
}

TEST(RemoveIrrelevantVersionsFromSbomFile, ReportsEachFailureWithItsStep) {
  testing::TempDir dir("orv-sbom-filter");
  auto missing = RemoveIrrelevantVersionsFromSbomFile((dir.Path() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("failed to get SBOM: failed to open SBOM file: "));

  // Valid JSON, but its root is neither an object nor null, so GetSBOM() reports it as a decoding
  // failure.
  fs::path array = dir.Path() / "array.json";
  ASSERT_TRUE(base::WriteFile(array, "[]"));
  EXPECT_THAT(RemoveIrrelevantVersionsFromSbomFile(array.string()).error().Text(),
              ::testing::StartsWith("failed to get SBOM: failed to decode SBOM file: "));

  // 1e999 is well formed but too large for a double. The failure comes while reading, so no output
  // file may be there afterwards.
  fs::path huge = dir.Path() / "huge.json";
  ASSERT_TRUE(base::WriteFile(huge, R"({"n":1e999})"));
  EXPECT_EQ(RemoveIrrelevantVersionsFromSbomFile(huge.string()).error().Text(),
            "failed to get SBOM: failed to decode SBOM file: invalid JSON: number out of range");
  EXPECT_FALSE(fs::exists(dir.Path() / "huge.filtered.json"));

  fs::path blocked = dir.Path() / "blocked.json";
  ASSERT_TRUE(base::WriteFile(blocked, "{}"));
  // A directory at the output path makes the write fail even for a user whom file permissions
  // would not stop.
  fs::create_directory(dir.Path() / "blocked.filtered.json");
  EXPECT_THAT(RemoveIrrelevantVersionsFromSbomFile(blocked.string()).error().Text(),
              ::testing::StartsWith("failed to write filtered SBOM file: "));
}

}  // namespace
}  // namespace orv::sbom

namespace orv::sbom {
namespace {

// Ids as their places in a list, with each text twice, so that adding the second place of a text finds
// the first.
struct IdList {
  // Both operators take a place in this list, which is all the table stores. The list has to keep
  // its order and outlive the lookups.
  std::vector<std::string> texts;
  std::string_view operator()(std::uint32_t ref) const { return texts[ref]; }
  std::uint64_t hash(std::uint32_t ref) const { return IdTable::Hash(texts[ref]); }
};

// Places i and i + n hold the same text, and places 0 and n hold the empty one. For n = 5000,
// places 7 and 5007 are both "id-7".
IdList twiceEach(std::size_t n) {
  IdList ids;
  for (std::size_t i = 0; i < 2 * n; ++i) ids.texts.push_back(i % n == 0 ? "" : "id-" + std::to_string(i % n));
  return ids;
}

TEST(IdTable, HoldsEachTextOnceAsItsFirstPlaceAndTellsEmptyFromMissing) {
  const IdList ids = twiceEach(5000);  // far more ids than tags: many share one
  IdTable t(ids.texts.size());
  EXPECT_EQ(t.Find("", IdTable::Hash(""), ids), IdTable::kMissing);
  // Leaves out 0 and 5000, the two places of the empty text, so that the lookup after the loop
  // still has to miss. The first half is new and returns its own place; the second returns the
  // earlier one, so adding 5001 gives 1.
  for (std::uint32_t i = 1; i < ids.texts.size(); ++i)
    if (i != 5000) {
      EXPECT_EQ(t.Insert(ids.hash(i), i, ids), i < 5000 ? i : i - 5000);
    }
  EXPECT_EQ(t.Find("", IdTable::Hash(""), ids), IdTable::kMissing);
  EXPECT_EQ(t.Insert(ids.hash(5000), 5000, ids), 5000u);
  // The place held is the one added first, not the lowest: 5000 went in before 0.
  EXPECT_EQ(t.Insert(ids.hash(0), 0, ids), 5000u);
  EXPECT_EQ(t.Find("", IdTable::Hash(""), ids), 5000u);
  for (std::uint32_t i = 1; i < 5000; ++i) EXPECT_EQ(t.Find(ids.texts[i], ids.hash(i), ids), i);
  // Near misses: one number past the last id, a bare prefix, a text without its first letter, and
  // an id with a space after it.
  for (std::string_view absent : {"id-5000", "id-", "d-1", "id-10 "})
    EXPECT_EQ(t.Find(absent, IdTable::Hash(absent), ids), IdTable::kMissing) << absent;

  // Made for nothing, or for one id.
  EXPECT_EQ(IdTable().Find("x", IdTable::Hash("x"), ids), IdTable::kMissing);
  // A table made for no ids, like one made by default, still has to answer lookups.
  IdTable none(0);
  EXPECT_EQ(none.Find("x", IdTable::Hash("x"), ids), IdTable::kMissing);
  // The smallest useful size: one id goes in, and a lookup for another still has to end with a
  // miss.
  IdTable one(1);
  EXPECT_EQ(one.Insert(ids.hash(3), 3, ids), 3u);
  EXPECT_EQ(one.Find("id-3", ids.hash(3), ids), 3u);
  EXPECT_EQ(one.Find("id-4", ids.hash(4), ids), IdTable::kMissing);
}

TEST(IdTable, FilledFromManyThreadsHoldsEachTextOnce) {
  // 20001 is odd and leaves 3 when divided by 6, so places i and i + n fall in different strides
  // for 2 and for 6 threads: of six, thread 1 adds place 1 and thread 4 adds place 20002.
  constexpr std::size_t n = 20001;  // the two places of a text fall to different threads
  const IdList ids = twiceEach(n);
  for (std::size_t threads : {1u, 2u, 6u}) {
    // Each thread adds every place in its stride, so that the two places of a text race.
    IdTable t(ids.texts.size());
    std::vector<std::thread> fill;
    for (std::size_t k = 0; k < threads; ++k)
      fill.emplace_back([&, k] {
        for (std::size_t i = k; i < ids.texts.size(); i += threads) {
          const auto ref = static_cast<std::uint32_t>(i);
          // Either place of a text may win the race, so the check is that the place returned has
          // the same text, not that it is a particular one.
          const std::uint32_t held = t.InsertShared(ids.hash(ref), ref, ids);
          EXPECT_EQ(ids.texts[held], ids.texts[i]);
        }
      });
    // The lookups below begin after every thread has finished adding.
    for (std::thread& th : fill) th.join();
    // Every text held at one of its places, and a lookup lands on it.
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t ref = t.Find(ids.texts[i], ids.hash(static_cast<std::uint32_t>(i)), ids);
      EXPECT_TRUE(ref == i || ref == i + n) << ids.texts[i] << " " << threads;
      // Both places of a text have the same remainder by n, so the set counts texts whichever
      // place won, and its size shows that no two lookups ended at one text.
      found.push_back(static_cast<std::uint32_t>(ref % n));
    }
    EXPECT_EQ(std::set<std::uint32_t>(found.begin(), found.end()).size(), n) << threads;
    // The highest number in the list is 20000, so this text was not added.
    EXPECT_EQ(t.Find("id-20001", IdTable::Hash("id-20001"), ids), IdTable::kMissing);
  }
}

}  // namespace
}  // namespace orv::sbom
