#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/task.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// The messages of lines "YYYY/MM/DD HH:MM:SS msg\n"; a line of another shape fails the test.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    bool ok = line.size() >= shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i)
      ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    EXPECT_TRUE(ok) << "not a log line: " << line;
    if (ok) out.push_back(line.substr(shape.size()));
  }
  return out;
}

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  std::string drain() {
    close(fds[1]);
    fds[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogDestinations({STDERR_FILENO}); }
};

TEST_F(LoggerTest, WritesTimestampedLinesToEachDestinationInTurn) {
  Pipe a, b;
  SetLogDestinations({a.fds[1]});
  LogLine("only a");
  SetLogDestinations({b.fds[1], a.fds[1]});
  Logf("both {} {}", 1, "x");
  LogLine("ends with newline\n");
  SetLogDestinations({b.fds[1]});
  LogLine("only b");

  std::string textA = a.drain(), textB = b.drain();
  EXPECT_EQ(messages(textA), (std::vector<std::string>{"only a", "both 1 x", "ends with newline"})) << textA;
  EXPECT_EQ(messages(textB), (std::vector<std::string>{"both 1 x", "ends with newline", "only b"})) << textB;
}

TEST_F(LoggerTest, TimestampIsLocalYearMonthDayHourMinuteSecond) {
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
    for (int w = 0; w < 4; ++w)
      writers.push_back(Go("writer", [&, w] {
        for (int i = 0; i < 25; ++i) Logf("w{} {}", w, payload);
      }));
  }
  SetLogDestinations({});
  std::string text = p.drain();
  auto got = messages(text);
  EXPECT_EQ(got.size(), 100u);
  for (const std::string& m : got) EXPECT_TRUE(m.size() == 203 && m[0] == 'w' && m.ends_with(payload)) << m;
  EXPECT_EQ(text.size(), 100u * (20 + 3 + 200 + 1));
  EXPECT_EQ(capture.Lines().size(), 100u);
}

TEST_F(LoggerTest, CaptureWaitsForALineFromAnotherThread) {
  SetLogDestinations({});
  LogCapture capture;
  Task t = Go("logger", [] { LogLine("Falco started (pid 42)"); });
  EXPECT_TRUE(capture.WaitFor(Background(), "started (pid 42)"));
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(capture.WaitFor(ctx, "never").error().Is(Code::kDeadlineExceeded));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"Falco started (pid 42)"});
}

}  // namespace
}  // namespace orv::base
