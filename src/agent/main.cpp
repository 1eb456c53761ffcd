#include <cstdio>

#include "agent/run.h"
#include "base/http.h"
#include "base/signals.h"

// libcurl speaks TLS through OpenSSL, yet its LDAP and RTMP dependencies bring GnuTLS into the process,
// and GnuTLS's load-time constructor would set up its whole crypto stack (about 1 MB resident) for
// nothing. This is GnuTLS's documented switch for turning that constructor off (GNUTLS_SKIP_GLOBAL_INIT
// in its header); code that does use GnuTLS still calls gnutls_global_init itself. The link exports the
// symbol so that the library sees it (src/agent/CMakeLists.txt).
extern "C" int _gnutls_global_init_skip();
extern "C" int _gnutls_global_init_skip() { return 1; }

int main() {
  // Before the first thread exists, so every thread inherits the mask and only the watcher sees them.
  if (auto r = orv::base::BlockTermSignals(); !r) {
    std::fprintf(stderr, "Failed to block signals: %s\n", r.error().Text().c_str());
    return 1;
  }
  if (auto r = orv::base::InitHttp(); !r) {
    std::fprintf(stderr, "Failed to initialise the HTTP client: %s\n", r.error().Text().c_str());
    return 1;
  }
  return orv::agent::run();
}
