#include "scanner/submit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>

#include "net/http_client.h"
#include "base/logger.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace orv::scanner {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orv::testing::TestHttpServer;

class HttpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(net::InitHttp()); }
};
const auto* const kHttpEnv = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

class SubmitTest : public ::testing::Test {
 protected:
  SubmitTest() {
    config_.ApiKey = "key-1";
    config_.Hostname = "vm-1";
    config_.VmType = "web";
    config_.ViewResultsUrl = "https://app.test/virtual-machines";
  }
  fs::path write(std::string_view name, std::string_view text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  orv::testing::TempDir tmp_{"orv-submit"};
  const fs::path& dir_ = tmp_.Path();
  exec::Config config_;
};

TEST_F(SubmitTest, GetSBOMJsonNamesTheFailingStep) {
  struct Case {
    fs::path path;
    std::string prefix;
  };
  for (const Case& c : std::initializer_list<Case>{
           {dir_ / "missing.json", "failed to open SBOM file: "},
           {dir_, "failed to read SBOM file: "},
           {write("array.json", "[1,2]"), "failed to unmarshal SBOM data: "},
           {write("truncated.json", R"({"artifacts":[{"name":"a")"), "failed to unmarshal SBOM data: "},
           {write("empty.json", ""), "failed to unmarshal SBOM data: "},
           {write("null.json", "null"), "failed to unmarshal SBOM data: "},
       }) {
    auto r = getSBOMJson(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r.error().Text(), StartsWith(c.prefix)) << c.path;
  }
  auto ok = getSBOMJson(write("ok.json", R"( {"b":1,"a":[true]} )"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Root().GetKind(), json::CompactJson::Kind::kObject);
}

TEST_F(SubmitTest, BodyHasSortedMembersAndTheDocumentAsAnObject) {
  auto doc = json::CompactJson::Parse(R"({"z":{"b":2,"a":"<&>"},"artifacts":[{"y":null,"x":1.5}],"big":12345678901234567890})");
  ASSERT_TRUE(doc);
  auto body = buildSubmissionBody({"vm-1", "", "10.0.0.5"}, *doc, 10);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"ip":"10.0.0.5","purpose":"","syft_sbom":{"artifacts":[{"x":1.5,"y":null}],"big":12345678901234567890,)"
            R"("z":{"a":"\u003c\u0026\u003e","b":2}},"version":"1.5.3","vm_name":"vm-1"})");
}

TEST_F(SubmitTest, PostsTheBodyWithHeadersAndLogsSuccess) {
  TestHttpServer server(TestHttpServer::Always({.Body = "thanks"}));
  config_.ApiUrl = server.URL("/upload");
  const std::string sbom = R"({"schema":{"version":"16.0.0"},"artifacts":[{"name":"bash","version":"5.2"}]})";
  fs::path path = write("sbom.json", sbom);
  base::LogCapture logs;
  auto r = submitSBOM(path, config_);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto requests = server.Requests();
  const auto& req = requests[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/upload");
  EXPECT_EQ(req.Header("X-ORV-API-SECRET"), "key-1");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  boost::json::value body = boost::json::parse(req.Body);
  EXPECT_EQ(body.at("syft_sbom"), boost::json::parse(sbom));
  EXPECT_EQ(body.at("vm_name"), "vm-1");
  EXPECT_EQ(body.at("purpose"), "web");
  EXPECT_EQ(body.at("version"), "1.5.3");
  EXPECT_TRUE(body.at("ip").is_string());
  const std::string ip(body.at("ip").as_string());
  EXPECT_THAT(logs.Lines(), ::testing::Contains("Submitting SBOM: " + path.string()));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(fmt::format(
                                "SBOM \"{}\" (hostname \"vm-1\", ip \"{}\") successfully submitted to {}", path.string(),
                                ip, config_.ApiUrl)));
  EXPECT_EQ(logs.Lines().back(), "View your results at: https://app.test/virtual-machines");
}

TEST_F(SubmitTest, APasswordInTheCloudUrlsIsShownAsXs) {
  TestHttpServer server(TestHttpServer::Always({.Body = "thanks"}));
  const std::string url = server.URL();
  ASSERT_TRUE(url.starts_with("http://"));
  config_.ApiUrl = "http://user:s3cret@" + url.substr(7);
  config_.ViewResultsUrl = "https://user:s3cret@app.test/virtual-machines";
  fs::path path = write("sbom.json", R"({"artifacts":[]})");
  base::LogCapture logs;
  ASSERT_TRUE(submitSBOM(path, config_));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("successfully submitted to http://user:xxxxx@" + url.substr(7))));
  EXPECT_EQ(logs.Lines().back(), "View your results at: https://user:xxxxx@app.test/virtual-machines");
  EXPECT_THAT(logs.Lines(), ::testing::Each(::testing::Not(HasSubstr("s3cret"))));

  // A refused upload names the URL in its error, which is logged and reported.
  config_.ApiUrl = "http://user:s3cret@127.0.0.1:1/upload";
  auto r = submitSBOM(path, config_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("http://user:xxxxx@127.0.0.1:1/upload"));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("s3cret")));
}

// A file already in the body's form (as the filter writes it) is sent as its own bytes; any other
// text of the same document is written out again: both give the same body, byte for byte. Files of a
// few MB are mapped rather than read.
TEST_F(SubmitTest, TheBodyIsTheSameWhateverTheFilesForm) {
  TestHttpServer server(TestHttpServer::Always({.Body = "ok"}));
  config_.ApiUrl = server.URL();
  struct Case {
    std::string name, text, sbom;
  };
  const std::string written = R"({"a":[1,2.5,"<x>",{}],"b":{"c":null,"d":-0.5}})";
  const std::string sent = R"({"a":[1,2.5,"\u003cx\u003e",{}],"b":{"c":null,"d":-0.5}})";
  // Over the size from which files are mapped, with the long text both first and last.
  std::string many = "[7";
  for (int i = 0; i < (1 << 20); ++i) many += ",7";
  many += "]";
  const std::string large = R"({"a":)" + many + R"(,"b":{"c":null,"d":-0.5},"z":"y"})";
  for (const Case& c : std::vector<Case>{
           {"as written", written, sent},
           {"spaced", R"( { "b" : {"d":-0.5,"c":null}, "a":[1,2.5,"\u003cx\u003e",{}] } )", sent},
           {"escapes written otherwise", R"({"a":[1,2.5,"\u003cx\u003e",{}],"b":{"c":null,"d":-0.5}})", sent},
           {"trailing line end", written + "\n", sent},
           {"repeated member", R"({"a":[1,2.5,"<x>",{}],"b":{"c":null,"d":-0.5},"a":[1,2.5,"<x>",{}]})", sent},
           {"large, as written", large, large},
           {"large, spaced", R"({"z":"y", "b":{"d":-0.5,"c":null},"a":)" + many + "}", large},
           {"large, trailing line end", large + "\n", large},
       }) {
    fs::path path = write("sbom.json", c.text);
    ASSERT_TRUE(submitSBOM(path, config_)) << c.name;
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    const std::string& body = requests.back().Body;
    const std::string ip = std::string(boost::json::parse(body).at("ip").as_string());
    EXPECT_EQ(body, R"({"ip":")" + ip + R"(","purpose":"web","syft_sbom":)" + c.sbom + R"(,"version":"1.5.3","vm_name":"vm-1"})")
        << c.name;
  }
}

TEST_F(SubmitTest, AnyStatusBut200Fails) {
  for (int status : {201, 204, 401, 500}) {
    TestHttpServer server(TestHttpServer::Always({.Status = status}));
    config_.ApiUrl = server.URL("/upload");
    auto r = submitSBOM(write("sbom.json", "{}"), config_);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().Text(), fmt::format("got non-200 http status code {}", status));
  }
}

TEST_F(SubmitTest, FailuresBeforeAndDuringTheRequest) {
  {
    TestHttpServer server(TestHttpServer::Always({}));
    config_.ApiUrl = server.URL("/upload");
    auto r = submitSBOM(write("array.json", "[]"), config_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("failed to get SBOM JSON: failed to unmarshal SBOM data: "));
    EXPECT_TRUE(server.Requests().empty());
  }
  config_.ApiUrl = "::not a url";
  auto bad = submitSBOM(write("sbom.json", "{}"), config_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("failed to create request: "));

  std::string refused;
  {
    TestHttpServer gone(TestHttpServer::Always({}));
    refused = gone.URL("/upload");
  }  // nothing listens there any more
  config_.ApiUrl = refused;
  auto r = submitSBOM(write("sbom.json", "{}"), config_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("failed http client submit: "));
}

TEST_F(SubmitTest, AnUploadThatIsNeverAnsweredEndsAtTheLimit) {
  TestHttpServer silent(TestHttpServer::Always({.Hang = true}));
  config_.ApiUrl = silent.URL("/upload");
  const auto start = std::chrono::steady_clock::now();
  auto r = submitSBOMWithin(write("sbom.json", R"({"a":1})"), config_, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("failed http client submit: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST(OutboundIP, GivesTheLocalAddressOfTheRoute) {
  auto ip = outboundIPTowards("127.0.0.1:80");
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "127.0.0.1");
  auto v6 = outboundIPTowards("[::1]:80");
  if (v6) {
    EXPECT_EQ(*v6, "::1");
  }
  EXPECT_FALSE(outboundIPTowards("not-an-ip:80"));
  EXPECT_FALSE(outboundIPTowards("127.0.0.1"));
}

}  // namespace
}  // namespace orv::scanner
