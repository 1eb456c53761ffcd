#include <cstdio>

#include "agent/run.h"
#include "net/http_client.h"
#include "base/signals.h"

int main() {
  // Before the first thread exists, so every thread inherits the mask and only the watcher sees them.
  if (auto r = orv::base::BlockTermSignals(); !r) {
    std::fprintf(stderr, "Failed to block signals: %s\n", r.error().Text().c_str());
    return 1;
  }
  if (auto r = orv::net::InitHttp(); !r) {
    std::fprintf(stderr, "Failed to initialise the HTTP client: %s\n", r.error().Text().c_str());
    return 1;
  }
  return orv::agent::run();
}
