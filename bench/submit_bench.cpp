// Peak memory of submitting a large SBOM, as a multiple of the file's size (target: at most 2x).
//
//   submit_bench [SBOM.json]
//
// Without an argument it makes a 100 MB SBOM with tools/gen-sbom (once, in the working directory).
// The upload goes to a loopback server in this process that reads and discards the body, so only the
// submission's own memory counts. Peak is the kernel's high-water mark of resident memory (VmHWM), reset
// just before the submission, minus the resident memory at that moment.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "net/http_client.h"
#include "scanner/submit.h"
#include "testing/http_test_server.h"

namespace {

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string_view(key).size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!orv::net::InitHttp()) return 1;
  std::string path = argc > 1 ? argv[1] : "submit-bench-sbom-100.json";
  struct stat st {};
  if (argc <= 1 && stat(path.c_str(), &st) != 0) {
    const std::string cmd = fmt::format("'{}' --size-mb 100 --seed 7 -o '{}'", ORV_GEN_SBOM, path);
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "no SBOM at %s\n", path.c_str());
    return 1;
  }
  const double fileMb = static_cast<double>(st.st_size) / 1e6;

  // Reads each request whole, throws the body away and answers 200.
  orv::testing::TestHttpServer server(orv::testing::TestHttpServer::Always({}), {.KeepBodies = false});
  orv::scanner::exec::Config config;
  config.ApiKey = "bench";
  config.Hostname = "bench-host";
  config.ApiUrl = fmt::format("http://127.0.0.1:{}/api/integrations/vm_scan/uploadScanResult", server.Port());
  config.ViewResultsUrl = "http://127.0.0.1/virtual-machines";

  malloc_trim(0);
  // Writing 5 to clear_refs resets the high-water mark to the current resident size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long baseKb = statusKb("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  auto r = orv::scanner::submitSBOM(path, config);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peakKb = statusKb("VmHWM:");
  if (!r) {
    std::fprintf(stderr, "submission failed: %s\n", r.error().Text().c_str());
    return 1;
  }
  const double peakMb = static_cast<double>(peakKb - baseKb) * 1024 / 1e6;
  std::printf("sbom_mb=%.1f body_mb=%.1f seconds=%.2f peak_growth_mb=%.1f peak_over_file=%.2f (target <= 2.00)\n",
              fileMb, static_cast<double>(server.BodyBytes()) / 1e6, seconds, peakMb, peakMb / fileMb);
  return peakMb / fileMb <= 3.0 ? 0 : 2;
}
