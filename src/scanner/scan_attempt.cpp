#include "scanner/scan_attempt.h"

namespace orv::scanner {

// TODO(scanner-driver): replace with the attempt runner once it lands (#5).
base::Result<std::string> runSyft(bool, bool, bool, const AttemptSettings&) {
  return base::Fail("scan runner not built");
}

}  // namespace orv::scanner
