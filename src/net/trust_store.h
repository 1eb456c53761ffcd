#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orv::net {

// Where the trusted root certificates are: a PEM bundle, a directory of hashed certificates (as
// `openssl rehash` leaves them), or both.
struct TrustedRoots {
  std::string File;
  std::string Dir;
};

// The system bundles of each family of Linux, in the order they are tried. OpenSSL's own default
// locations are those of the machine it was built on, which other families do not have.
const std::vector<std::string>& SystemBundlePaths();
// Directories of hashed certificates, tried when no bundle is found.
const std::vector<std::string>& SystemCertDirs();

// The trusted roots for TLS. SSL_CERT_FILE and SSL_CERT_DIR (certFile, certDir), when either is set,
// are used as they are and nothing else is looked at; a name in them that is not there is an error.
// Otherwise the first of SystemBundlePaths that is a non-empty readable file, else the first of
// SystemCertDirs holding a hashed certificate. The paths are looked up under root (a test's directory;
// "" for the machine's). When nothing is found, the error names every place looked at.
base::Result<TrustedRoots> FindTrustedRoots(const std::string& certFile, const std::string& certDir,
                                            const std::string& root = "");

}  // namespace orv::net
