/*
 * Points the process-wide logger at pipes and a packet socket, logs through its public calls and
 * reads the bytes back from the other end. Messages strips the time prefix so that expectations
 * compare plain text, and LogCapture gives a second, in-memory record to check. Destinations, the
 * watched log file and JOURNAL_STREAM are process state shared between tests, so the fixtures
 * reset them when a test ends. A pipe can be read to its end only when none of its write ends is
 * open, which sets the order of the closing steps.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// Nothing reads while lines are being logged, so a test's output has to fit in the pipe's buffer
// (64 KiB by default on Linux), or the writing thread blocks for good.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  std::string drain() {
    close(fds[1]);
    // Tells the destructor that this end is already closed; a second close could hit a descriptor
    // that has since been given the same number.
    fds[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Splits written text into lines and returns each line's message, or the whole line prefixed with
// "malformed: " when it does not start with "YYYY/MM/DD HH:MM:SS " or lacks its closing newline.
// (Plain string code rather than <regex>: GCC 12 warns falsely inside <regex> under the sanitizers.)
std::vector<std::string> Messages(std::string_view text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  auto wellFormed = [&](std::string_view line) {
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      // A 'd' in the shape accepts any digit, and every other character must match itself. Only
      // the layout is checked: "9999/99/99 99:99:99 " passes.
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A well-formed line with message "a", followed by a bare "b" without a newline, gives {"a",
    // "malformed: b"}, so damage shows up in the comparison instead of being dropped.
    if (nl != std::string_view::npos && wellFormed(line))
      out.emplace_back(line.substr(kShape.size()));
    else
      out.push_back("malformed: " + std::string(line));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, also when an ASSERT ended the test early. The
  // logger must not keep descriptor numbers that are closed by then, since a later test could open
  // the same numbers. Descriptor -1 matches no open file, which ends the watch.
  void TearDown() override {
    SetLogDestinations({STDERR_FILENO});
    WatchLogFileWrites(-1, "");
  }
};

TEST_F(LoggerTest, ALogFileThatCannotBeWrittenIsToldOnceOnStandardError) {
  // /dev/full fails every write with ENOSPC, as a full disk does.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Pipe console, err;
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(err.fds[1], STDERR_FILENO), STDERR_FILENO);

  WatchLogFileWrites(full, "/var/log/app/run.log");
  SetLogDestinations({console.fds[1], full});
  LogLine("one");
  LogLine("two");
  // Changing the destinations does not re-arm the note: "three" fails as "one" and "two" did, yet
  // only the first failure under this name is reported.
  SetLogDestinations({full});
  LogLine("three");
  // Another log file, or the same one named again, gets its own note.
  WatchLogFileWrites(full, "/var/log/app/other.log");
  LogLine("four");

  SetLogDestinations({STDERR_FILENO});
  // Descriptor 2 is a second write end of err, so it must be restored before err.drain(), which
  // would otherwise wait forever for end of file.
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(full);
  const std::string errText = err.drain(), consoleText = console.drain();
  EXPECT_EQ(Messages(errText), (std::vector<std::string>{
                                   "Failed to write log file: write /var/log/app/run.log: No space left on device",
                                   "Failed to write log file: write /var/log/app/other.log: No space left on device"}))
      << errText;
  EXPECT_EQ(Messages(consoleText), (std::vector<std::string>{"one", "two"})) << consoleText;
}

TEST_F(LoggerTest, AnUnwatchedDestinationThatFailsStaysSilent) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Pipe err;
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(err.fds[1], STDERR_FILENO), STDERR_FILENO);
  SetLogDestinations({full});
  LogLine("lost");
  SetLogDestinations({STDERR_FILENO});
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(full);
  EXPECT_EQ(err.drain(), "");
}

TEST_F(LoggerTest, WritesTimestampedLinesToEachDestinationInTurn) {
  Pipe a, b;
  SetLogDestinations({a.fds[1]});
  LogLine("only a");
  SetLogDestinations({b.fds[1], a.fds[1]});
  Logf("both {} {}", 1, "x");
  // A second newline added here would leave an empty line, which Messages would return as
  // malformed.
  LogLine("ends with newline\n");
  SetLogDestinations({b.fds[1]});
  LogLine("only b");

  std::string textA = a.drain(), textB = b.drain();
  EXPECT_EQ(Messages(textA), (std::vector<std::string>{"only a", "both 1 x", "ends with newline"})) << textA;
  EXPECT_EQ(Messages(textB), (std::vector<std::string>{"both 1 x", "ends with newline", "only b"})) << textB;
}

// A packet socket keeps each write(2) a record of its own, so the reads show how the lines were written.
TEST_F(LoggerTest, LinesLoggedTogetherGoOutInOneWriteInOrder) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  SetLogDestinations({sv[1]});
  LogCapture capture;
  LogLines(std::vector<std::string>{"first", "second\n", ""});
  // The read loop below stops at a result of 0, so an empty record would look like the end and
  // hide "after".
  LogLines({});  // nothing, not an empty write
  LogLine("after");
  SetLogDestinations({STDERR_FILENO});
  close(sv[1]);
  std::vector<std::vector<std::string>> writes;
  char buf[4096];
  for (ssize_t n; (n = recv(sv[0], buf, sizeof buf, 0)) > 0;) writes.push_back(Messages(std::string_view(buf, static_cast<size_t>(n))));
  close(sv[0]);
  EXPECT_EQ(writes, (std::vector<std::vector<std::string>>{{"first", "second", ""}, {"after"}}));
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first", "second", "", "after"}));
}

TEST_F(LoggerTest, TimestampIsLocalYearMonthDayHourMinuteSecond) {
  // The zone is fixed because the expected text depends on it. It stays set for later tests, which
  // look only at the layout of the prefix.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h + 5min + 9s;
  EXPECT_EQ(LogTimestamp(t), "2025/03/07 14:05:09 ");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  Pipe p;
  SetLogDestinations({p.fds[1]});
  LogCapture capture;
  std::string payload(200, 'x');
  {
    std::vector<Task> writers;
    // w is captured by value because the loop changes it while earlier threads run. The references
    // stay valid because the Tasks are joined at the end of this block, before payload is
    // destroyed.
    for (int w = 0; w < 4; ++w)
      writers.push_back(Go("writer", [&, w] {
        for (int i = 0; i < 25; ++i) Logf("w{} {}", w, payload);
      }));
  }
  SetLogDestinations({});
  std::string text = p.drain();
  size_t lines = 0;
  for (const std::string& m : Messages(text)) {
    bool whole = m.size() == 3 + payload.size() && m[0] == 'w' && m[1] >= '0' && m[1] <= '3' && m[2] == ' ' &&
                 m.substr(3) == payload;
    EXPECT_TRUE(whole) << m;
    lines += whole;
  }
  EXPECT_EQ(lines, 100u);
  // A line is 20 bytes of time prefix, 3 of "w0 ", 200 of payload and a newline, 224 together, so
  // 22400 for 4 x 25 lines.
  EXPECT_EQ(text.size(), 100u * (20 + 3 + 200 + 1));
  EXPECT_EQ(capture.Lines().size(), 100u);
}

// Lines handed to another thread's write are all written, whole and in each thread's order, by the time
// a later LogLine or SetLogDestinations returns.
TEST_F(LoggerTest, NoWaitLinesAreWrittenInOrderBeforeALaterLogLine) {
  Pipe p;
  SetLogDestinations({p.fds[1]});
  // 6 x 300 lines of at most 27 bytes (prefix 20, "w5 299" 6, newline 1) plus "last" stay below
  // 49,000 bytes, which the pipe holds without a reader. Raising either number needs a look at
  // that limit.
  constexpr int kThreads = 6, kLines = 300;
  {
    std::vector<Task> writers;
    for (int w = 0; w < kThreads; ++w)
      writers.push_back(Go("writer", [w] {
        for (int i = 0; i < kLines; ++i) {
          // Mixes both calls in each thread: i = 49, 99, ..., 299 use the waiting one, so order
          // must hold across the two kinds of call.
          if (i % 50 == 49) Logf("w{} {}", w, i);
          else LogLineNoWait(fmt::format("w{} {}", w, i));
        }
      }));
  }
  LogLine("last");
  SetLogDestinations({});
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> messages = Messages(p.drain());
  ASSERT_EQ(messages.size(), size_t{kThreads * kLines + 1});
  EXPECT_EQ(messages.back(), "last");
  messages.pop_back();
  for (const std::string& m : messages) {
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "w%d %d", &w, &i), 2) << m;
    ASSERT_TRUE(w >= 0 && w < kThreads) << m;
    // next[w] is the number expected from thread w. A lost, repeated or swapped line breaks the
    // count: "w2 5" arriving while next[2] is 4 fails. Order between different threads is left
    // open.
    EXPECT_EQ(i, next[w]++) << m;
  }
}

TEST_F(LoggerTest, CaptureWaitsForALineFromAnotherThread) {
  SetLogDestinations({});
  LogCapture capture;
  Task t = Go("logger", [] { LogLine("Falco started (pid 42)"); });
  // The line may be recorded before or after this call begins, and the wait has to succeed in both
  // cases.
  EXPECT_TRUE(capture.WaitFor(Background(), "started (pid 42)"));
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(capture.WaitFor(ctx, "never").error().Is(Code::kDeadlineExceeded));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"Falco started (pid 42)"});
}

// The journal's stream named by JOURNAL_STREAM, as systemd sets it: "device:inode" of the descriptor.
std::string StreamName(int fd) {
  struct stat st{};
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino));
}

class JournalLoggerTest : public LoggerTest {
 protected:
  void TearDown() override {
    // Comes before the base call, because SetLogDestinations reads the variable there to decide
    // which descriptor is the journal.
    unsetenv("JOURNAL_STREAM");
    LoggerTest::TearDown();
  }
};

TEST_F(JournalLoggerTest, FailureLinesCarryThePriorityOnlyOnTheJournal) {
  Pipe journal, file;
  setenv("JOURNAL_STREAM", StreamName(journal.fds[1]).c_str(), 1);
  SetLogDestinations({journal.fds[1], file.fds[1]});
  Logf("Heartbeat failed: {}", "connection refused");
  Logf("Starting Orvane Runtime Agent v{}", "1.5.3");
  Errorf("{}: {}", "Failed to load config", "token not set at install time");
  // The values put into a format never change its priority: an alert that mentions an error is information.
  Logf("proxy: event received for rule {}", "\"Error in shell\"");
  LogLine("Runtime shutdown complete");
  SetLogDestinations({});

  const std::vector<std::string> plain{"Heartbeat failed: connection refused", "Starting Orvane Runtime Agent v1.5.3",
                                       "Failed to load config: token not set at install time",
                                       "proxy: event received for rule \"Error in shell\"", "Runtime shutdown complete"};
  EXPECT_EQ(Messages(file.drain()), plain);
  // journald takes "<N>" before the line as its priority and stores the rest unchanged.
  std::vector<std::string> lines;
  std::string text = journal.drain();
  // Split by hand, since Messages would call a line that starts with "<4>" malformed.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 5u) << text;
  const char* want[] = {"<4>", "", "<3>", "", ""};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view prefix = want[i];
    EXPECT_TRUE(std::string_view(lines[i]).starts_with(prefix)) << lines[i];
    std::string rest = lines[i].substr(prefix.size());
    // starts_with alone would not notice a priority where none is expected. Messages does: once
    // the expected prefix is cut off, the line has to begin with a digit of the year, and a
    // leftover "<" makes it malformed.
    EXPECT_EQ(Messages(rest + "\n"), std::vector<std::string>{plain[i]}) << lines[i];
  }
}

TEST_F(JournalLoggerTest, NoPrefixWhenTheVariableNamesAnotherStreamOrNone) {
  Pipe journal, other;
  for (const char* value : {"", "garbage", "12:", ":34", "1:2:3"}) {
    setenv("JOURNAL_STREAM", value, 1);
    EXPECT_FALSE(IsJournalStream(other.fds[1], value)) << value;
  }
  EXPECT_FALSE(IsJournalStream(other.fds[1], nullptr));
  EXPECT_TRUE(IsJournalStream(journal.fds[1], StreamName(journal.fds[1]).c_str()));
  // The variable names a real stream, but that stream is no destination, so even an error line
  // goes out without "<3>".
  setenv("JOURNAL_STREAM", StreamName(journal.fds[1]).c_str(), 1);
  SetLogDestinations({other.fds[1]});
  Errorf("Failed to open log file: {}", "no such file");
  SetLogDestinations({});
  EXPECT_EQ(Messages(other.drain()), std::vector<std::string>{"Failed to open log file: no such file"});
}

// The table sets close wordings side by side: "failed attempts to" is a warning while "(attempt
// {})" is not, and some warnings, such as "exited unexpectedly" or "non-200 status", lack the word
// "failed" altogether. A change to FormatPriority has to keep both sides.
TEST(FormatPriority, FailureFormatsAreWarnings) {
  struct Case {
    std::string_view format;
    LogPriority want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Heartbeat failed: {}", LogPriority::kWarning},
           {"Failed to apply heartbeat config: {}", LogPriority::kWarning},
           {"Falco exited unexpectedly (err: {}), restarting in {}", LogPriority::kWarning},
           {"Falco (pid {}) ignored SIGTERM, killing", LogPriority::kWarning},
           {"Falco proxy error: {}", LogPriority::kWarning},
           {"http: Accept error: {}; retrying in {}ms", LogPriority::kWarning},
           {"batchclient: dropping {} event(s) after {} failed attempts to {}", LogPriority::kWarning},
           {"Could not delete {}: {}", LogPriority::kWarning},
           {"Cloud config returned non-200 status code {}, using local defaults", LogPriority::kWarning},
           {"Scan failed on first attempt: {}, retrying...", LogPriority::kWarning},
           {"Falco started (pid {})", LogPriority::kInfo},
           {"batchclient: sent {} event(s) to {} (attempt {})", LogPriority::kInfo},
           {"Scan completed successfully in {}.", LogPriority::kInfo},
           {"Received signal {}, shutting down", LogPriority::kInfo},
       })
    EXPECT_EQ(FormatPriority(c.format), c.want) << c.format;
}

}  // namespace
}  // namespace orv::base
