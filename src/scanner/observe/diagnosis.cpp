/*
 * Turns the figures of one scan attempt into advice sentences. diagnose calls six rules in a fixed
 * order; each reads only the const report it is given and answers with one piece of text, or an
 * empty string to stay silent. No rule sees what another said, so rules that must agree share
 * predicates such as neverLeftTheWalk and failed instead. describeOutlook hands timed-out attempts
 * to describeShortfall, and describeStall works on the rates that readRates derives from the
 * progress samples. Durations in the text go through describeSeconds.
 */
#include "scanner/observe/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/duration.h"
#include "scanner/observe/scan_report.h"

namespace orv::scanner::observe {
namespace {

// A share of the summed task time, 0 to 1, whereas kNearlyAllPercent is compared with a
// percentage, 0 to 100.
constexpr double kNamedShareFloor = 0.05;
constexpr size_t kMaxNamedCatalogers = 3;
constexpr double kNearlyAllPercent = 95;
constexpr size_t kMaxNamedDirectories = 3;
constexpr double kMemoryBoundShare = 0.95;
// Three rates take at least four usable samples.
constexpr size_t kRatesForStall = 3;
constexpr double kStallShare = 0.2;
constexpr double kSafetyFactor = 1.5;
constexpr double kTimeoutStepMinutes = 15;

// An attempt that failed for another reason than its time limit.
bool failed(const attemptReport& a) { return !a.Error.empty() && !a.TimedOut; }

// The {} takes the timeout in minutes. There is no closing full stop because describeShortfall
// continues the sentence with a directory or ends it itself.
constexpr std::string_view kWalkNotFinished =
    "The walk itself did not finish inside {} minutes, so no timeout is long enough while the scan is "
    "pointed at this much disk; what to change is what it is asked to look at";
constexpr std::string_view kNothingPointsAtTimeout =
    "Nothing here points at a longer timeout. A scan that cannot get one cataloger to the end inside {} "
    "minutes is bounded by how much disk it was pointed at, so what to change is what it is asked to look at";

// The first directory timing when it holds any time.
const directoryTiming* leadDirectory(const attemptReport& a) {
  // Only the front entry is examined, so a front entry without time gives nullptr even when later
  // ones hold some. The negated comparison also turns away NaN.
  if (a.DirectoryTimings.empty() || !(a.DirectoryTimings.front().Seconds > 0)) return nullptr;
  return &a.DirectoryTimings.front();
}

}  // namespace

std::string describeSeconds(double seconds) {
  // Truncate to whole nanoseconds as a conversion would; out-of-range figures are held at the ends.
  const double ns = std::trunc(seconds * 1e9);
  int64_t whole = 0;
  // NaN is tested first because it fails both range comparisons below and would reach the cast,
  // which is undefined for it. The 9.2e18 bounds lie just inside the int64_t range of about
  // 9.22e18, so whatever gets to the cast fits.
  if (std::isnan(ns)) {
    whole = 0;
  } else if (ns >= 9.2e18) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (ns <= -9.2e18) {
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(ns);
  }
  return base::FormatDuration(std::chrono::nanoseconds(whole));
}

std::string joinWords(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  if (words.size() == 1) return words.front();
  std::string out;
  // Stops before the last word, which is joined with "and" instead of a comma: for a, b, c the
  // loop builds "a, b" and the return adds " and c".
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out + " and " + words.back();
}

std::vector<double> readRates(const std::vector<progressSample>& samples) {
  std::vector<double> rates;
  for (size_t i = 1; i < samples.size(); ++i) {
    const progressSample& earlier = samples[i - 1];
    const progressSample& later = samples[i];
    // One bad pair discards the whole series, which leaves describeStall with too few rates and so
    // silent. The time check also keeps the division below from dividing by zero.
    if (!earlier.hasIO || !later.hasIO || later.ReadOps < earlier.ReadOps ||
        !(later.ElapsedSeconds > earlier.ElapsedSeconds))
      return {};
    rates.push_back(static_cast<double>(later.ReadOps - earlier.ReadOps) /
                    (later.ElapsedSeconds - earlier.ElapsedSeconds));
  }
  return rates;
}

bool neverLeftTheWalk(const attemptReport& a) { return a.IndexingSeconds > 0 && !(a.CatalogingSeconds > 0); }

// Example: 6060 s times 1.5 is 151.5 minutes, or 10.1 steps of 15, which rounds up to 11 steps and
// gives 165. 6000 s is exactly 10 steps and stays at 150.
int64_t recommendedTimeout(double elapsedSeconds) {
  return static_cast<int64_t>(std::ceil(kSafetyFactor * elapsedSeconds / 60 / kTimeoutStepMinutes) *
                              kTimeoutStepMinutes);
}

std::string describePhases(const attemptReport& a) {
  const double indexing = a.IndexingSeconds;
  if (!(indexing > 0)) {
    // A failed attempt stops here, so the debug sentence below is kept for attempts that succeeded
    // or timed out.
    if (failed(a)) return "";
    if (a.Debug && a.Tasks.empty())
      return "Not one cataloger finished, so the whole run went either on walking the filesystem or on the "
             "first thing the scan tried to read.";
    return "";
  }
  const std::string walking = describeSeconds(indexing);
  const std::string cataloging = describeSeconds(a.CatalogingSeconds);
  const std::string share =
      a.ElapsedSeconds > 0 ? fmt::format(", {:.0f}% of the run", indexing / a.ElapsedSeconds * 100) : "";
  // Has to come before the TimedOut check: a timed-out attempt that never began cataloging would
  // otherwise be told that cataloging got the remaining 0s.
  if (neverLeftTheWalk(a))
    return fmt::format(
        "The whole run, {}, went on walking the filesystem: the scan never got as far as reading its first file.",
        walking);
  if (a.TimedOut)
    return fmt::format("Walking the filesystem took {}{}. Cataloging got the remaining {} and did not finish.",
                       walking, share, cataloging);
  return fmt::format("Walking the filesystem took {}{}. Cataloging what it found took the remaining {}.", walking,
                     share, cataloging);
}

// Relies on a.Tasks being ordered slowest first: the naming loop stops at the first task below the
// floor, and the front task is called the slowest. Shares are taken of the summed task time, not
// of the run's length, since tasks overlap.
std::string describeCatalogers(const attemptReport& a) {
  if (a.Tasks.empty()) return "";
  double total = 0;
  for (const taskTiming& t : a.Tasks) total += t.Seconds;
  if (!(total > 0)) return "";
  std::vector<std::string> named;
  double namedSeconds = 0;
  for (const taskTiming& t : a.Tasks) {
    // With 70 s and then several tasks of 4 s out of 100 s, the first is named at 70% and the loop
    // ends at the second, whose 4% is under the 5% floor.
    if (named.size() == kMaxNamedCatalogers || t.Seconds / total < kNamedShareFloor) break;
    named.push_back(fmt::format("{} at {}", t.Task, describeSeconds(t.Seconds)));
    namedSeconds += t.Seconds;
  }
  if (named.empty())
    return fmt::format(
        "No one cataloger stands out: the {} spent cataloging is spread evenly across all {} of them.",
        describeSeconds(total), a.Tasks.size());
  const double percent = namedSeconds / total * 100;
  // Tasks of 600, 300, 60 and 40 s name the first three, 960 of 1000 s; that 96% reads as "nearly
  // all of" because it reaches 95.
  const std::string share = percent >= kNearlyAllPercent ? "nearly all of" : fmt::format("{:.0f}% of", percent);
  std::string sentence = fmt::format(
      "The slowest catalogers were {} — between them {} the {} this run's {} catalogers spent working, which "
      "overlaps since several run at once.",
      joinWords(named), share, describeSeconds(total), a.Tasks.size());
  if (a.Tasks.front().Task.find("binary") != std::string::npos)
    sentence +=
        " The slowest of those reads binaries rather than package manifests, so its cost follows how many "
        "executables the disk holds; leaving out the directories that hold them is what shortens it.";
  return sentence;
}

std::string describeDirectories(const attemptReport& a) {
  std::string names;
  size_t count = 0;
  for (const directoryTiming& d : a.DirectoryTimings) {
    // Ends the list instead of skipping the entry, so timings of 120, 0 and 50 name just the first
    // directory.
    if (count == kMaxNamedDirectories || !(d.Seconds > 0)) break;
    if (count > 0) names += ", ";
    names += fmt::format("{} at {} over {} files", d.Directory, describeSeconds(d.Seconds), d.Files);
    ++count;
  }
  if (count == 0) return "";
  return fmt::format("Most of the reading was under {}. These are the candidates for the exclude list.", names);
}

std::string describeMemory(const attemptReport& a) {
  if (!a.GC || a.GC->Cycles == 0) return "";
  const gcSummary& gc = *a.GC;
  // A goal of 0 is excluded first, since a live heap of 0 would otherwise meet it and be reported
  // as a memory limit. Against a goal of 1000 the boundary is 950: 950 counts as bound, 949 does
  // not.
  if (gc.HeapGoalMB > 0 &&
      static_cast<double>(gc.LiveHeapMB) >= kMemoryBoundShare * static_cast<double>(gc.HeapGoalMB))
    return fmt::format(
        "Memory is the constraint: {} collections, with a live heap of {}MiB against a {}MiB goal. A collector "
        "whose live heap has caught its goal has no headroom and starts a cycle the moment it finishes one, "
        "which is why so little gets done. The limit has to go above what the scan genuinely holds; more time "
        "will not help.",
        gc.Cycles, gc.LiveHeapMB, gc.HeapGoalMB);
  return fmt::format(
      "Memory was not the constraint: {} collections over {}% of the run, with a live heap of {}MiB against a "
      "{}MiB goal.",
      gc.Cycles, gc.Percent, gc.LiveHeapMB, gc.HeapGoalMB);
}

std::string describeStall(const attemptReport& a) {
  if (!a.TimedOut) return "";
  const std::vector<double> rates = readRates(a.Progress);
  if (rates.size() < kRatesForStall) return "";
  const double last = rates.back();
  const double best = std::max(0.0, *std::max_element(rates.begin(), rates.end()));
  // Rates of 16.67, 16.67 and 0.167 reads per second give a last rate at 1% of the best, well
  // under the 20% limit. Requiring a positive best keeps the division below defined when nothing
  // was read.
  if (!(best > 0) || !(last < kStallShare * best)) return "";
  return fmt::format(
      "It had also stopped advancing: over its last stretch it read at {:.0f}% of the best rate it managed "
      "earlier, so by the end it was not working through the disk so much as barely moving.",
      last / best * 100);
}

// Picks the advice by how far the attempt got: still walking, cataloging begun, or no phase times
// at all. The last case is split by debug mode, because without it the useful advice is to run
// again with it.
std::string describeShortfall(const attemptReport& a) {
  const directoryTiming* lead = leadDirectory(a);
  const int64_t limit = a.TimeoutMinutes;
  if (neverLeftTheWalk(a)) {
    const std::string head = fmt::format(fmt::runtime(kWalkNotFinished), limit);
    if (lead != nullptr) return fmt::format("{}, starting with {}.", head, lead->Directory);
    if (!a.LastDirectory.empty())
      return fmt::format("{}. It was under {} when the time ran out.", head, a.LastDirectory);
    return head + ".";
  }
  // The walk-only case has returned by now, so a positive indexing time means cataloging has time
  // as well.
  if (a.IndexingSeconds > 0)  // and cataloging began
    return fmt::format(
        "The scan ran out of time while cataloging. How much longer it needs cannot be read off a run that was "
        "cut short, so raise the timeout above {} minutes and read the next report; leaving out what the "
        "slowest catalogers are reading is the other lever, and the quicker one.",
        limit);
  if (!a.Debug)
    return fmt::format(
        "The scan ran out of time after {} minutes. Run it again in debug mode to see how much of that went on "
        "walking the filesystem and how much on cataloging, which is what decides whether the answer is a "
        "longer timeout or another exclude.",
        limit);
  const std::string head = fmt::format(fmt::runtime(kNothingPointsAtTimeout), limit);
  if (lead != nullptr) return fmt::format("{}, starting with {}.", head, lead->Directory);
  return head + ".";
}

std::string describeOutlook(const attemptReport& a) {
  if (a.TimedOut) return describeShortfall(a);
  if (failed(a)) return "";
  const int64_t recommended = recommendedTimeout(a.ElapsedSeconds);
  // A timeout equal to the recommendation counts as comfortable. 6000 s against 120 minutes falls
  // short of the recommended 150 and gets the warning.
  if (a.TimeoutMinutes < recommended)
    return fmt::format(
        "Expect about {} on this host, which is close enough to its {} minute timeout to miss on a slower day; "
        "{} minutes would leave margin.",
        describeSeconds(a.ElapsedSeconds), a.TimeoutMinutes, recommended);
  return fmt::format("Expect about {} on this host, comfortably inside its {} minute timeout.",
                     describeSeconds(a.ElapsedSeconds), a.TimeoutMinutes);
}

std::vector<std::string> diagnose(const attemptReport& attempt) {
  std::vector<std::string> sentences;
  // The order here is the order of the sentences in the report, and the tests compare it exactly.
  for (auto rule : {describePhases, describeCatalogers, describeDirectories, describeMemory, describeStall,
                    describeOutlook}) {
    std::string sentence = rule(attempt);
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
  }
  return sentences;
}

}  // namespace orv::scanner::observe
