#include "sbom/filter_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/logger.h"
#include "sbom/remove_irrelevant_versions.h"
#include "sbom/utils.h"

namespace orv::sbom {
namespace {

// Owns a descriptor; closing early reports the close error.
struct OutFile {
  int fd = -1;
  ~OutFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string FilteredSbomPath(const std::string& sbomPath) {
  std::string_view base = sbomPath;
  if (base.ends_with(".json")) base.remove_suffix(5);
  return std::string(base) + ".filtered.json";
}

base::Result<std::string> RemoveIrrelevantVersionsFromSbomFile(const std::string& sbomPath) {
  base::LogLine("Removing irrelevant versions from SBOM...");
  auto doc = GetSBOM(sbomPath);
  if (!doc) return base::Fail("failed to get SBOM", doc.error());
  RemoveIrrelevantVersionsFromSbom(*doc);

  std::string outPath = FilteredSbomPath(sbomPath);
  base::Logf("Filtered SBOM will be written to: {}", outPath);
  // The document is written to the file as it is serialised, so that the whole text never sits in
  // memory beside the tree (SBOMs reach hundreds of MB).
  OutFile out;
  out.fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    return base::Fail("failed to write filtered SBOM file", base::Error::FromErrno("open " + outPath, errno));
  }
  std::size_t written = 0;
  std::optional<base::Error> writeErr;
  auto marshalled = WriteSBOMTo(*doc, [&](std::string_view piece) -> base::Result<> {
    if (auto r = base::WriteAll(out.fd, piece, outPath); !r) {
      writeErr = r.error();
      return r;
    }
    written += piece.size();
    return {};
  });
  if (writeErr) return base::Fail("failed to write filtered SBOM file", *writeErr);
  if (!marshalled) return base::Fail("failed to marshal filtered SBOM", marshalled.error());
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0)
    return base::Fail("failed to write filtered SBOM file", base::Error::FromErrno("close " + outPath, errno));
  base::Logf("Removed irrelevant versions from SBOM and saved to: {} (size: {} bytes)", outPath, written);
  return outPath;
}

}  // namespace orv::sbom
