#include "scanner/observe/diagnosis.h"

#include "scanner/observe/scan_report.h"

namespace orv::scanner::observe {

// TODO(scanner-exec): the rules that explain an attempt land with the diagnosis work; until then an
// attempt has nothing to say.
std::vector<std::string> diagnose(const attemptReport& /*attempt*/) { return {}; }

}  // namespace orv::scanner::observe
