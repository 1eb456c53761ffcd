#pragma once

#include <string>

#include "base/error.h"

namespace orv::scanner {

// TODO(scanner-driver): use the SBOM library's filter once it lands.
base::Result<std::string> removeIrrelevantVersionsFromSBOM(const std::string& path);

}  // namespace orv::scanner
