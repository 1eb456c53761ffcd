// Runs the scanner's SBOM filter step on one file, as the scanner does, and prints how long each stage
// took. Usage: sbom_filter_bench SBOM.json [--stages | --parse]
// --parse only reads and parses the file as the filter does: the floor the whole step is held against.
// --stages times each stage as the scanner runs it (the write streamed into the file).
// Log lines go to /dev/null unless --log; peak memory is measured from outside (bench/measure.cpp).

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
  // Written as the scanner writes it: streamed into the file as it is formatted.
  t = std::chrono::steady_clock::now();
  std::string outPath = sbom::FilteredSbomPath(in);
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  double inWrite = 0;
  auto written = sbom::WriteSBOMTo(*doc, [&](std::string_view piece) -> base::Result<> {
    auto w = std::chrono::steady_clock::now();
    if (auto r = base::WriteAll(fd, piece, outPath); !r) return r;
    inWrite += secondsSince(w);
    return {};
  });
  if (::close(fd) != 0 || !written) return 1;
  double write = secondsSince(t);
  t = std::chrono::steady_clock::now();
  *doc = sbom::Document();
  double drop = secondsSince(t);
  std::printf("read+parse %.4f  filter %.4f  write %.4f (in write(2) %.4f)  free %.4f  total %.4f s\n", read, filter,
              write, inWrite, drop, secondsSince(start));
  return 0;
}
