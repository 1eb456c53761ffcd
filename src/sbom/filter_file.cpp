#include "sbom/filter_file.h"

#include "base/files.h"
#include "base/logger.h"
#include "sbom/remove_irrelevant_versions.h"
#include "sbom/utils.h"

namespace orv::sbom {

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
  auto bytes = MarshalSBOM(doc->Root());
  if (!bytes) return base::Fail("failed to marshal filtered SBOM", bytes.error());
  // The tree is no longer needed; give its memory back before writing.
  *doc = Document();
  if (auto w = base::WriteFile(outPath, *bytes); !w) return base::Fail("failed to write filtered SBOM file", w.error());
  base::Logf("Removed irrelevant versions from SBOM and saved to: {} (size: {} bytes)", outPath, bytes->size());
  return outPath;
}

}  // namespace orv::sbom
