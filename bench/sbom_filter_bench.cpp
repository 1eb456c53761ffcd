// Runs the scanner's SBOM filter step on one file, as the scanner does, and prints how long each stage
// took. Usage: sbom_filter_bench SBOM.json [--stages | --parse]
// --parse only reads and parses the file as the filter does: the floor the whole step is held against.
// Log lines go to /dev/null; peak memory is measured from outside (/usr/bin/time -v).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/logger.h"
#include "sbom/filter_file.h"
#include "sbom/remove_irrelevant_versions.h"
#include "sbom/utils.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SBOM.json [--stages | --parse | --log]\n", argv[0]);
    return 2;
  }
  std::string in = argv[1];
  std::string mode = argc > 2 ? argv[2] : "";
  bool stages = mode == "--stages";
  if (mode != "--log") base::SetLogDestinations({open("/dev/null", O_WRONLY | O_CLOEXEC)});
  auto start = std::chrono::steady_clock::now();
  if (mode == "--parse") {
    auto doc = sbom::GetSBOM(in);
    if (!doc) {
      std::fprintf(stderr, "%s\n", doc.error().Text().c_str());
      return 1;
    }
    std::printf("parsed %.3f\n", secondsSince(start));
    return 0;
  }

  if (!stages) {
    auto out = sbom::RemoveIrrelevantVersionsFromSbomFile(in);
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().Text().c_str());
      return 1;
    }
    std::printf("%s %.3f\n", out->c_str(), secondsSince(start));
    return 0;
  }
  auto doc = sbom::GetSBOM(in);
  if (!doc) return 1;
  double read = secondsSince(start);
  auto t = std::chrono::steady_clock::now();
  sbom::RemoveIrrelevantVersionsFromSbom(*doc);
  double filter = secondsSince(t);
  t = std::chrono::steady_clock::now();
  auto bytes = sbom::MarshalSBOM(*doc);
  if (!bytes) return 1;
  double marshal = secondsSince(t);
  t = std::chrono::steady_clock::now();
  *doc = sbom::Document();
  double drop = secondsSince(t);
  t = std::chrono::steady_clock::now();
  if (!base::WriteFile(sbom::FilteredSbomPath(in), *bytes)) return 1;
  double write = secondsSince(t);
  std::printf("read+parse %.3f  filter %.3f  marshal %.3f  free %.3f  write %.3f  total %.3f s\n", read, filter,
              marshal, drop, write, secondsSince(start));
  return 0;
}
