#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/waitable.h"

namespace orv::base {

// The process-wide logger, the one deliberate global. Each message becomes one line
// "YYYY/MM/DD HH:MM:SS msg\n" (local time; a newline is added unless msg ends with one), written whole to
// every destination in order. Thread-safe; lines from different threads never interleave.
void LogLine(std::string_view msg);

// LogLine for lines logged at a high rate from many threads: when another thread is writing, the line is
// handed to that writer, which writes it after its current write, and this returns at once. Order and
// whole lines are kept as for LogLine; a later LogLine from any thread returns only after this line is out.
void LogLineNoWait(std::string_view msg);

// LogLine for each message in order, written in one write per destination: for long runs of lines
// logged at once, whose one write each would cost more than making them.
void LogLines(std::span<const std::string> msgs);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the destinations (file descriptors, written in the given order; standard error at start).
// The caller keeps ownership of the descriptors and must keep them open while they are destinations.
void SetLogDestinations(std::vector<int> fds);
std::vector<int> LogDestinations();

// The line prefix for a given moment, "YYYY/MM/DD HH:MM:SS " in local time.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// For tests: while alive, records every logged message (without the time prefix and final newline),
// in addition to the normal destinations.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view substring) const;
  // How many recorded lines contain substring.
  size_t Count(std::string_view substring) const;
  // Blocks until `count` recorded lines contain substring, or ctx is done (its error).
  Result<> WaitFor(const Context& ctx, std::string_view substring, size_t count = 1) const;

  // Called by the logger; not for users.
  void record(std::string msg);

 private:
  class Changes : public Waitable {
   public:
    bool Ready() const override { return false; }
    void Wake() const { Notify(); }
  };
  mutable std::mutex mu_;  // guards lines_; taken after the logger's lock
  std::vector<std::string> lines_;
  Changes changes_;
};

}  // namespace orv::base
