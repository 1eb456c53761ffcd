#pragma once

#include <string>
#include <vector>

#include "scanner/observe/progress.h"

namespace orv::scanner::observe {

struct attemptReport;

// Plain-language sentences on where an attempt's time went and what to change, one per rule that has
// something to say, in rule order; empty when there is nothing to say. Pure; any thread.
std::vector<std::string> diagnose(const attemptReport& attempt);

// The rules, each giving one sentence or "".
std::string describePhases(const attemptReport& a);
std::string describeCatalogers(const attemptReport& a);
std::string describeDirectories(const attemptReport& a);
std::string describeMemory(const attemptReport& a);
std::string describeStall(const attemptReport& a);
std::string describeOutlook(const attemptReport& a);
std::string describeShortfall(const attemptReport& a);

// Seconds as a duration text ("1m35s"): truncated to whole nanoseconds, then rounded to whole seconds.
std::string describeSeconds(double seconds);

// "", "a", "a and b", "a, b and c".
std::string joinWords(const std::vector<std::string>& words);

// Read calls per second between neighbouring samples; empty as a whole when any pair lacks I/O figures,
// goes backwards or does not advance in time, and for fewer than two samples.
std::vector<double> readRates(const std::vector<progressSample>& samples);

// The time limit ran out (or the run ended) while the scan was still walking the filesystem.
bool neverLeftTheWalk(const attemptReport& a);

// 1.5 times the run's length in minutes, rounded up to a multiple of 15.
int64_t recommendedTimeout(double elapsedSeconds);

}  // namespace orv::scanner::observe
