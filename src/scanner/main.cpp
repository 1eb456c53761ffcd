#include <cstdio>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "orv/build_settings.h"
#include "scanner/config.h"
#include "scanner/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Answered before anything else: no log file, no config.json, no cloud.
  if (orv::scanner::versionRequested(args)) {
    std::printf("orvane-scanner %s\n", orv::settings::kVersion);
    return 0;
  }
  // The TLS library is set up once, before any thread exists.
  if (auto r = orv::net::InitHttp(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  return orv::scanner::run(args);
}
