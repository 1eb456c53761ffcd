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
//
// A destination that is the journal (JOURNAL_STREAM names it: systemd connected it to journald) gets the
// lines that report a failure with the journal's priority in front, "<3>" for an error and "<4>" for a
// warning, so that `journalctl -p warning` shows them and journald counts them apart from the busy
// informational lines. Every other destination, and every other line, gets the line as it is.
enum class LogPriority { kInfo, kWarning, kError };

void LogLine(std::string_view msg);
void LogLine(std::string_view msg, LogPriority priority);

// LogLine for lines logged at a high rate from many threads: when another thread is writing, the line is
// handed to that writer, which writes it after its current write, and this returns at once. Order and
// whole lines are kept as for LogLine; a later LogLine from any thread returns only after this line is out.
void LogLineNoWait(std::string_view msg);

// The priority a line made from this format reports: a warning when the format itself speaks of a
// failure ("Failed to ...", "... failed: {}", "... error: {}", "Could not ..."), else information. Only the
// format is looked at, so the values put into it (alert texts, error causes) never change a line's
// priority. Errors, the lines a program ends on, are marked by the caller with Errorf.
LogPriority FormatPriority(std::string_view format);

// A formatted line whose priority FormatPriority gives; the format is looked at only while a destination
// is the journal.
void LogFormatted(std::string_view msg, std::string_view format);

// LogLine for each message in order, written in one write per destination: for long runs of lines
// logged at once, whose one write each would cost more than making them.
void LogLines(std::span<const std::string> msgs);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view text = format;
  LogFormatted(fmt::format(format, std::forward<Args>(args)...), std::string_view(text.data(), text.size()));
}

// A line that reports the failure the program ends on.
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...), LogPriority::kError);
}

// Replaces the destinations (file descriptors, written in the given order; standard error at start).
// The caller keeps ownership of the descriptors and must keep them open while they are destinations.
// Which of them is the journal is decided here, from JOURNAL_STREAM as it is now.
void SetLogDestinations(std::vector<int> fds);

// Whether fd is the stream JOURNAL_STREAM ("device:inode", decimal) names.
bool IsJournalStream(int fd, const char* journalStream);
std::vector<int> LogDestinations();

// Names destination fd as the log file at path: the first time a write to it fails (a full disk, an
// I/O error), one line "Failed to write log file: write <path>: <cause>" goes to standard error, with
// the usual prefix; later failures say nothing more, and lines keep being offered to every destination.
// One log file at a time; a later call replaces the earlier one and re-arms the note.
void WatchLogFileWrites(int fd, std::string path);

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
