#include "net/trust_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace orv::net {
namespace {

namespace fs = std::filesystem;

// Why path cannot serve as a bundle; "" when it can.
std::string bundleProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "not there";
  if (!S_ISREG(st.st_mode)) return "not a file";
  if (st.st_size == 0) return "empty";
  if (::access(path.c_str(), R_OK) != 0) return "not readable";
  return "";
}

// "9d6523ce.0": eight hex digits of the subject hash, a dot, a number.
bool isHashedName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i < 8 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (i > 8 && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Why dir cannot serve as a certificate directory; "" when it can. OpenSSL finds a certificate in a
// directory only by the hash of its subject, so a directory without hashed names is of no use.
std::string dirProblem(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "not a directory";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (isHashedName(it->path().filename().string())) return "";
  if (ec) return "not readable";
  return "no hashed certificates";
}

}  // namespace

const std::vector<std::string>& SystemBundlePaths() {
  static const std::vector<std::string> kPaths = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, Amazon Linux
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora (the file the one above links)
      "/etc/ssl/ca-bundle.pem",                             // SUSE
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  return kPaths;
}

const std::vector<std::string>& SystemCertDirs() {
  static const std::vector<std::string> kDirs = {"/etc/ssl/certs"};
  return kDirs;
}

base::Result<TrustedRoots> FindTrustedRoots(const std::string& certFile, const std::string& certDir,
                                            const std::string& root) {
  if (!certFile.empty() || !certDir.empty()) {
    if (!certFile.empty())
      if (auto why = bundleProblem(root + certFile); !why.empty())
        return base::Fail(base::Error("no trusted CA certificates: SSL_CERT_FILE " + certFile + ": " + why,
                                      base::Code::kNotFound));
    if (!certDir.empty())
      if (auto why = dirProblem(root + certDir); !why.empty())
        return base::Fail(base::Error("no trusted CA certificates: SSL_CERT_DIR " + certDir + ": " + why,
                                      base::Code::kNotFound));
    return TrustedRoots{certFile.empty() ? "" : root + certFile, certDir.empty() ? "" : root + certDir};
  }
  std::string looked;
  for (const auto& path : SystemBundlePaths()) {
    auto why = bundleProblem(root + path);
    if (why.empty()) return TrustedRoots{root + path, ""};
    looked += (looked.empty() ? "" : ", ") + path + " (" + why + ")";
  }
  for (const auto& dir : SystemCertDirs()) {
    auto why = dirProblem(root + dir);
    if (why.empty()) return TrustedRoots{"", root + dir};
    looked += ", " + dir + " (" + why + ")";
  }
  return base::Fail(base::Error("no trusted CA certificates found; looked at SSL_CERT_FILE and SSL_CERT_DIR "
                                "(not set), " + looked + "; set SSL_CERT_FILE to a PEM bundle",
                                base::Code::kNotFound));
}

}  // namespace orv::net
