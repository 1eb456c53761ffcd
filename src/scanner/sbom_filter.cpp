#include "scanner/sbom_filter.h"

namespace orv::scanner {

base::Result<std::string> removeIrrelevantVersionsFromSBOM(const std::string&) {
  return base::Fail("SBOM filter not built");
}

}  // namespace orv::scanner
