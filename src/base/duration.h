#pragma once

#include <chrono>
#include <string>

namespace orv::base {

// A duration rounded to whole seconds (half away from zero) as hours, minutes and seconds, leading zero
// units left out: "0s", "45s", "1m0s", "10m0s", "1h2m3s", "26h0m0s". Negative durations get a "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Rounds to one decimal: times ten, rounded half away from zero, divided by ten.
double RoundTenth(double v);

}  // namespace orv::base
