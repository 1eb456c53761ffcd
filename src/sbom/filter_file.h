#pragma once

#include <string>

#include "base/error.h"

namespace orv::sbom {

// Reads the SBOM Syft wrote at sbomPath, removes the irrelevant versions and writes the result next to
// it as "<path without one trailing .json>.filtered.json" (0644, truncating). Returns that path, or
// "failed to get SBOM: ...", "failed to marshal filtered SBOM: ..." or "failed to write filtered SBOM
// file: ...". The input file is left alone. Logs its progress; blocking I/O on the caller's thread.
base::Result<std::string> RemoveIrrelevantVersionsFromSbomFile(const std::string& sbomPath);

// The output path for an input path: /tmp/x/sbom.json gives /tmp/x/sbom.filtered.json.
std::string FilteredSbomPath(const std::string& sbomPath);

}  // namespace orv::sbom
