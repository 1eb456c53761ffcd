/*
 * Checks the search for trusted roots against small imitation file systems built in temporary
 * directories. A table of cases lists the files to create, the two environment values and the
 * expected outcome; each case gets a fresh root, fills it, runs the search under it and compares
 * either the paths found or the parts of the error text. A separate test covers file permissions,
 * which the table's file kinds cannot express. The environment values are passed as arguments, so
 * the variables of the process running the tests play no part.
 */
#include "net/trust_store.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv::net {
namespace {

namespace fs = std::filesystem;

// A throw-away directory standing for a machine's root.
class Root {
 public:
  Root() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; dir_ then
    // copies the finished name.
    std::string tmpl = (fs::temp_directory_path() / "orv-trust-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~Root() {
    // With an error_code, remove_all reports a file system failure there instead of throwing from
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return dir_; }
  // "file:/etc/x" a PEM-looking file, "empty:/etc/x" an empty one, "dir:/etc/x" a directory,
  // "hashed:/etc/x" a directory holding one hashed certificate name.
  void Add(const std::string& spec) {
    // "hashed:/etc/ssl/certs" splits into the kind "hashed" and the path dir_ + "/etc/ssl/certs".
    // Paths in a spec start with a slash because they are appended directly to dir_.
    auto colon = spec.find(':');
    std::string kind = spec.substr(0, colon), path = dir_ + spec.substr(colon + 1);
    // For the directory kinds the path itself is created; for the file kinds only its parent,
    // since a directory at that path would keep the file from being written.
    fs::create_directories(kind == "dir" || kind == "hashed" ? fs::path(path) : fs::path(path).parent_path());
    if (kind == "file") std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
    if (kind == "empty") std::ofstream{path};
    // The name alone matters: eight hex digits, a dot and a number pass the search's name check,
    // and the content is not read.
    if (kind == "hashed") std::ofstream(path + "/9d6523ce.0") << "x";
    // The directory is given a file so that it is refused for lacking a hashed name, not merely
    // for being empty.
    if (kind == "dir") std::ofstream(path + "/not-hashed.pem") << "x";
  }

 private:
  std::string dir_;
};

TEST(FindTrustedRoots, EachFamilysBundleAndTheEnvironmentFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string certFile, certDir;  // SSL_CERT_FILE, SSL_CERT_DIR
    std::string wantFile, wantDir;  // relative to the root; both "" means an error
    // Each must appear somewhere in the error text; defaulted so that rows expecting success can
    // leave it out.
    std::vector<std::string> wantInError{};
  };
  // Several rows hold more than one usable source in order to pin precedence: "debian" has a
  // bundle and a hashed directory and expects the bundle, while "rhel" has two bundles and expects
  // the one listed first.
  const std::vector<Case> cases = {
      {"debian", {"file:/etc/ssl/certs/ca-certificates.crt", "hashed:/etc/ssl/certs"}, "", "",
       "/etc/ssl/certs/ca-certificates.crt", ""},
      {"rhel", {"file:/etc/pki/tls/certs/ca-bundle.crt", "file:/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "", "", "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {"rhel extracted only", {"file:/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, "", "",
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
      {"suse", {"file:/etc/ssl/ca-bundle.pem", "hashed:/etc/ssl/certs"}, "", "", "/etc/ssl/ca-bundle.pem", ""},
      {"alpine", {"file:/etc/ssl/cert.pem"}, "", "", "/etc/ssl/cert.pem", ""},
      {"an empty bundle is passed over", {"empty:/etc/ssl/certs/ca-certificates.crt", "file:/etc/ssl/cert.pem"},
       "", "", "/etc/ssl/cert.pem", ""},
      {"a directory where a bundle should be is passed over",
       {"dir:/etc/pki/tls/certs/ca-bundle.crt", "file:/etc/ssl/ca-bundle.pem"}, "", "", "/etc/ssl/ca-bundle.pem", ""},
      {"hashed directory only", {"hashed:/etc/ssl/certs"}, "", "", "", "/etc/ssl/certs"},
      {"SSL_CERT_FILE wins", {"file:/etc/ssl/certs/ca-certificates.crt", "file:/custom/ca.pem"}, "/custom/ca.pem",
       "", "/custom/ca.pem", ""},
      {"SSL_CERT_DIR wins", {"file:/etc/ssl/certs/ca-certificates.crt", "hashed:/custom/certs"}, "", "/custom/certs",
       "", "/custom/certs"},
      {"both variables", {"file:/custom/ca.pem", "hashed:/custom/certs"}, "/custom/ca.pem", "/custom/certs",
       "/custom/ca.pem", "/custom/certs"},
      {"SSL_CERT_FILE missing is an error, not a fall-back", {"file:/etc/ssl/certs/ca-certificates.crt"},
       "/custom/ca.pem", "", "", "", {"SSL_CERT_FILE /custom/ca.pem: not there"}},
      {"SSL_CERT_DIR without hashed names", {"dir:/custom/certs"}, "", "/custom/certs", "", "",
       {"SSL_CERT_DIR /custom/certs: no hashed certificates"}},
      {"nothing anywhere names every place", {"dir:/etc/ssl/certs", "empty:/etc/ssl/cert.pem"}, "", "", "", "",
       {"SSL_CERT_FILE and SSL_CERT_DIR (not set)", "/etc/ssl/certs/ca-certificates.crt (not there)",
        "/etc/pki/tls/certs/ca-bundle.crt (not there)", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem (not there)",
        "/etc/ssl/ca-bundle.pem (not there)", "/etc/ssl/cert.pem (empty)", "/etc/ssl/certs (no hashed certificates)",
        "set SSL_CERT_FILE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that no case sees files left by another.
    Root root;
    for (const auto& f : c.files) root.Add(f);
    auto got = FindTrustedRoots(c.certFile, c.certDir, root.Path());
    if (c.wantFile.empty() && c.wantDir.empty()) {
      // The streamed values are evaluated only if the assertion fails, which is when got does hold
      // a result.
      ASSERT_FALSE(got) << got->File << " " << got->Dir;
      EXPECT_TRUE(got.error().Is(base::Code::kNotFound));
      for (const auto& part : c.wantInError) EXPECT_NE(got.error().Text().find(part), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Results carry the root prefix, but a source that was not chosen must be exactly "", not the
    // bare root.
    EXPECT_EQ(got->File, c.wantFile.empty() ? "" : root.Path() + c.wantFile);
    EXPECT_EQ(got->Dir, c.wantDir.empty() ? "" : root.Path() + c.wantDir);
  }
}

TEST(FindTrustedRoots, UnreadableBundleIsPassedOver) {
  // The superuser passes access(R_OK) whatever the mode bits say, so the first bundle would be
  // chosen.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Root root;
  root.Add("file:/etc/ssl/certs/ca-certificates.crt");
  root.Add("file:/etc/ssl/cert.pem");
  // With mode 0 the file can still be found by stat, is regular and is not empty, so the
  // readability check alone can rule it out and let the search reach cert.pem.
  chmod((root.Path() + "/etc/ssl/certs/ca-certificates.crt").c_str(), 0);
  auto got = FindTrustedRoots("", "", root.Path());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->File, root.Path() + "/etc/ssl/cert.pem");
}

}  // namespace
}  // namespace orv::net
