#pragma once

#include <string>
#include <vector>

namespace orv::scanner::observe {

struct attemptReport;

// Plain-language sentences on where an attempt's time went and what to change; empty when there is
// nothing to say. Pure; any thread.
std::vector<std::string> diagnose(const attemptReport& attempt);

}  // namespace orv::scanner::observe
