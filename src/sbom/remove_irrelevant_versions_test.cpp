#include "sbom/remove_irrelevant_versions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/logger.h"
#include "sbom/filter_file.h"

namespace orv::sbom {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

const fs::path kTestdata = ORV_SBOM_TESTDATA;

Document load(const fs::path& path) {
  auto doc = GetSBOM(path);
  EXPECT_TRUE(doc) << path << ": " << doc.error().Text();
  return doc ? std::move(*doc) : Document();
}

Document parse(std::string_view text) {
  auto tree = base::CompactJson::Parse(text);
  EXPECT_TRUE(tree) << text;
  return tree ? Document(std::move(*tree)) : Document();
}

// The document as written, read back as a general tree.
base::JsonDocument written(const Document& doc) {
  auto text = MarshalSBOM(doc);
  EXPECT_TRUE(text);
  auto back = base::ParseJson(text ? *text : "null");
  EXPECT_TRUE(back);
  return back ? std::move(*back) : base::JsonDocument();
}

std::vector<std::string> ids(const Document& doc, std::string_view list) {
  base::JsonDocument w = written(doc);
  std::vector<std::string> out;
  for (const json::value& e : w.Root().at(list).as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

std::vector<std::string> relations(const Document& doc) {
  base::JsonDocument w = written(doc);
  std::vector<std::string> out;
  for (const json::value& e : w.Root().at("artifactRelationships").as_array())
    out.push_back(std::string(e.at("parent").as_string()) + ">" + std::string(e.at("child").as_string()));
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orv_sbom_filter_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RemoveIrrelevantVersionsFromSbom, KeepsOnlyTheNewestOfEachFamilyWithTheirFilesAndRelations) {
  base::LogCapture logs;
  Document doc = load(kTestdata / "families.syft.json");
  RemoveIrrelevantVersionsFromSbom(doc);

  // The newest kernel (1051, seen as a module name and as the flavoured kernel artifact) stays whole.
  EXPECT_THAT(ids(doc, "artifacts"),
              ElementsAre("mod1051", "img1051", "kern1051", "node18", "py310", "pymin", "rpmtools", "zlib"));
  EXPECT_THAT(ids(doc, "files"), ElementsAre("f-mod1051", "f-node18", "f-py310", "f-noname", "f-zlib"));
  EXPECT_THAT(relations(doc), ElementsAre("mod1051>f-mod1051", "node18>f-node18", "py310>f-py310", "zlib>f-zlib"));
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
  EXPECT_NE(out->find(R"({"count":12345678901234567000,"cpes":[],"id":"zlib","name":"zlib1g","ratio":1.25e-7,"size":1e+21,)"),
            std::string::npos);
  EXPECT_NE(out->find(R"("/lib/libz.so.1 \u003c\u0026\u003e \u2028")"), std::string::npos);
}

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
      RemoveIrrelevantVersionsFromSbom(doc, RemovalThreads{.Threads = threads, .PerThreadAtLeast = 1});
      auto got = MarshalSBOM(doc);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want) << path << ", " << threads << " threads";
    }
  }
}

TEST(RemoveIrrelevantVersionsFromSbom, EmptyListsStayListsAndMissingMembersStayMissing) {
  base::LogCapture logs;
  Document doc = parse(R"({"artifacts":[{"id":"a","version":"1"},{"id":"n","name":"node","type":"binary","version":"1"}],
                           "files":[3],"artifactRelationships":[{"parent":"a","child":"x"}],"x":null})");
  RemoveIrrelevantVersionsFromSbom(doc);
  EXPECT_EQ(*MarshalSBOM(doc),
            R"({"artifactRelationships":[],"artifacts":[{"id":"n","name":"node","type":"binary","version":"1"}],"files":[],"x":null})");

  Document noRelations = parse(R"({"artifacts":[{"id":"a","name":"node","type":"binary","version":"1"},
                                                 {"id":"b","name":"node","type":"binary","version":"2"}],
                                  "files":{"not":"a list"}})");
  RemoveIrrelevantVersionsFromSbom(noRelations);
  EXPECT_EQ(*MarshalSBOM(noRelations),
            R"({"artifacts":[{"id":"b","name":"node","type":"binary","version":"2"}],"files":{"not":"a list"}})");

  Document null = parse("null");
  RemoveIrrelevantVersionsFromSbom(null);
  EXPECT_EQ(*MarshalSBOM(null), "null");
  EXPECT_THAT(logs.Lines(), Contains("Old kernel versions: [], old Node.js versions: [], old Python versions: []"));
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
  EXPECT_THAT(logs.Lines(), Contains("Old kernel versions: [], old Node.js versions: [v18.19.0 16.0.0 16.0.0], "
                                     "old Python versions: []"));
}

TEST(RemoveIrrelevantVersionsFromSbom, ArtifactsWithoutIdsAreDropped) {
  // Early Syft wrote no artifact ids; such artifacts cannot be told apart and are dropped.
  base::LogCapture logs;
  Document doc = load(kTestdata / "syft0.12.7_ubuntu20.04-pruned.syft.json");
  ASSERT_EQ(doc.Root().Find("artifacts").Size(), 4u);
  base::JsonDocument original = written(load(kTestdata / "syft0.12.7_ubuntu20.04-pruned.syft.json"));
  RemoveIrrelevantVersionsFromSbom(doc);
  base::JsonDocument filtered = written(doc);
  EXPECT_TRUE(filtered.Root().at("artifacts").as_array().empty());
  filtered.Root().as_object().erase("artifacts");
  original.Root().as_object().erase("artifacts");
  EXPECT_TRUE(filtered.Root() == original.Root());
}

TEST(GetRelationArtifacts, BothDirectionsInOrderWithDuplicates) {
  Document doc = parse(R"({"artifactRelationships":[{"parent":"a","child":"b"},{"parent":"c","child":"a"},
                           {"parent":"a","child":"a"},{"parent":"a","child":"b"},{"parent":"a"},"x",
                           {"parent":"a","child":5}]})");
  EXPECT_THAT(getRelationArtifacts(doc.Root(), "a"), ElementsAre("b", "c", "a", "a", "b"));
  EXPECT_TRUE(getRelationArtifacts(parse("{}").Root(), "a").empty());
}

TEST(RemoveIrrelevantVersionsFromSbom, RealDocumentsWithNothingToRemoveKeepEveryMember) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kTestdata))
    if (entry.path().filename().string().starts_with("syft") &&
        entry.path().filename() != "syft0.12.7_ubuntu20.04-pruned.syft.json")
      files.push_back(entry.path());
  fs::path nginx = fs::path(ORV_SHARED_DATA) / "sboms" / "syft0.85.0_nginx-latest_debian12.syft.json";
  if (fs::exists(nginx)) files.push_back(nginx);
  ASSERT_GE(files.size(), 6u);
  for (const fs::path& path : files) {
    base::LogCapture logs;
    // The original as the general-purpose parser reads it, against our tree filtered and written.
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text) << path;
    auto original = base::ParseFirstJson(*text);
    ASSERT_TRUE(original) << path;
    Document filtered = load(path);
    RemoveIrrelevantVersionsFromSbom(filtered);
    auto out = MarshalSBOM(filtered);
    ASSERT_TRUE(out) << path;
    auto back = base::ParseJson(*out);
    ASSERT_TRUE(back) << path;
    EXPECT_TRUE(back->Root() == original->Root()) << path;
    EXPECT_THAT(logs.Lines(), Contains("Old kernel versions: [], old Node.js versions: [], old Python versions: []"));
  }
}

TEST(FilteredSbomPath, ReplacesOneExactJsonEnding) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{{"/tmp/x/sbom.json", "/tmp/x/sbom.filtered.json"},
                                                   {"/tmp/x/sbom", "/tmp/x/sbom.filtered.json"},
                                                   {"/tmp/x/sbom.JSON", "/tmp/x/sbom.JSON.filtered.json"},
                                                   {"/tmp/x/sbom.json.json", "/tmp/x/sbom.json.filtered.json"}})
    EXPECT_EQ(FilteredSbomPath(std::string(c.in)), c.want);
}

TEST(RemoveIrrelevantVersionsFromSbomFile, WritesTheFilteredCopyBesideTheInput) {
  TempDir dir;
  fs::path in = dir.Path() / "sbom.json";
  fs::copy_file(kTestdata / "families.syft.json", in);
  auto before = base::ReadFile(in);
  base::LogCapture logs;
  mode_t old = umask(022);
  auto out = RemoveIrrelevantVersionsFromSbomFile(in.string());
  umask(old);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, (dir.Path() / "sbom.filtered.json").string());
  auto written = base::ReadFile(*out);
  ASSERT_TRUE(written);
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
  TempDir dir;
  auto missing = RemoveIrrelevantVersionsFromSbomFile((dir.Path() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("failed to get SBOM: failed to open SBOM file: "));

  fs::path array = dir.Path() / "array.json";
  ASSERT_TRUE(base::WriteFile(array, "[]"));
  EXPECT_THAT(RemoveIrrelevantVersionsFromSbomFile(array.string()).error().Text(),
              ::testing::StartsWith("failed to get SBOM: failed to decode SBOM file: "));

  fs::path huge = dir.Path() / "huge.json";
  ASSERT_TRUE(base::WriteFile(huge, R"({"n":1e999})"));
  EXPECT_EQ(RemoveIrrelevantVersionsFromSbomFile(huge.string()).error().Text(),
            "failed to get SBOM: failed to decode SBOM file: invalid JSON: number out of range");
  EXPECT_FALSE(fs::exists(dir.Path() / "huge.filtered.json"));

  fs::path blocked = dir.Path() / "blocked.json";
  ASSERT_TRUE(base::WriteFile(blocked, "{}"));
  fs::create_directory(dir.Path() / "blocked.filtered.json");
  EXPECT_THAT(RemoveIrrelevantVersionsFromSbomFile(blocked.string()).error().Text(),
              ::testing::StartsWith("failed to write filtered SBOM file: "));
}

}  // namespace
}  // namespace orv::sbom

namespace orv::sbom {
namespace {

TEST(IdTable, InsertsOnceFindsAfterGrowthAndTellsEmptyFromMissing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back("id-" + std::to_string(i));
  IdTable t;
  EXPECT_FALSE(t.Contains(""));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(t.Insert(ids[i], static_cast<std::uint32_t>(i)), i);
  EXPECT_EQ(t.Insert(ids[7], 99), 7u);  // already there: keeps its value
  EXPECT_EQ(t.Size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(t.Find(ids[i]), i);
  EXPECT_EQ(t.Find("id-5000"), IdTable::kMissing);
  EXPECT_FALSE(t.Contains(""));
  t.Insert(std::string_view());
  EXPECT_TRUE(t.Contains(""));
}

}  // namespace
}  // namespace orv::sbom
