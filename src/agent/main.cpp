#include <cstdio>
#include <string_view>

#include "agent/run.h"
#include "net/http_client.h"
#include "base/signals.h"
#include "orv/build_settings.h"

namespace {

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: orvane-agent [--version | --help]\n"
               "Runs Falco and forwards its alerts to the Orvane cloud; started by orvane-agent.service.\n"
               "It reads the token and config.json from %s (see orvane-agent(8)).\n",
               orv::settings::kInstallDir);
}

}  // namespace

int main(int argc, char** argv) {
  // The agent takes no arguments; these two are answered before anything else, and anything else is
  // refused rather than ignored, so that a mistyped option never starts a second agent.
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool version = arg == "--version" || arg == "-version";
    const bool help = arg == "--help" || arg == "-help" || arg == "-h";
    if (argc == 2 && version) {
      std::printf("orvane-agent %s\n", orv::settings::kVersion);
      return 0;
    }
    if (argc == 2 && help) {
      printUsage(stdout);
      return 0;
    }
    // The first argument that is not one of the two, or what follows one of them.
    const char* unexpected = (version || help) ? argv[2] : argv[1];
    std::fprintf(stderr, "orvane-agent: unexpected argument %s\n", unexpected);
    printUsage(stderr);
    return orv::agent::kExitUsage;
  }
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
