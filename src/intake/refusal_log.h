#pragma once

// Counts the connections the intake refuses and reports them in the log at most once a minute, so that a
// refused client that keeps trying cannot flood the log: the first refusal after a quiet minute is logged
// at once, those that follow within the minute are added up and logged when it ends.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace orv::intake {

class RefusalLog {
 public:
  static constexpr std::chrono::minutes kEvery{1};

  explicit RefusalLog(const base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // One refused connection from `who` ("uid 1000"). Any thread; never waits.
  void Refused(const std::string& who);
  // Logs the counts held back once their minute is up, until ctx ends; then logs what is still held.
  // One thread.
  void Run(const base::Context& ctx);

 private:
  void logHeldLocked();

  const base::Clock& clock_;
  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::uint64_t> held_;
  std::optional<base::Clock::TimePoint> lastLine_;
  base::Chan<int> wake_{1};
};

}  // namespace orv::intake
