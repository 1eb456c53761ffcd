#include "base/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace orv::base {

namespace {

struct Logger {
  // Held while writing so that lines keep one order across destinations and never interleave. Writes go
  // to local descriptors and are short; this is the one lock held during I/O.
  std::mutex mu;
  std::vector<int> fds{STDERR_FILENO};
  std::vector<LogCapture*> captures;
};

Logger& logger() {
  static Logger l;
  return l;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a logger has nowhere to report its own failure
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The line prefix for now, formatted once per second and thread.
std::string_view nowPrefix() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (secs != cachedAt) {
    cached = LogTimestamp(std::chrono::system_clock::from_time_t(secs));
    cachedAt = secs;
  }
  return cached;
}

}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view msg) {
  std::string_view prefix = nowPrefix();
  std::string line;
  line.reserve(prefix.size() + msg.size() + 1);
  line.append(prefix).append(msg);
  if (line.back() != '\n') line += '\n';

  Logger& l = logger();
  std::lock_guard lock(l.mu);
  for (int fd : l.fds) writeAll(fd, line);
  if (!l.captures.empty()) {
    std::string_view bare = msg;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    for (LogCapture* c : l.captures) c->record(std::string(bare));
  }
}

void SetLogDestinations(std::vector<int> fds) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.fds = std::move(fds);
}

std::vector<int> LogDestinations() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  return l.fds;
}

LogCapture::LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.captures.push_back(this);
}

LogCapture::~LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::erase(l.captures, this);
}

void LogCapture::record(std::string msg) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(msg));
  }
  changes_.Wake();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view substring) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& line) { return line.find(substring) != std::string::npos; });
}

size_t LogCapture::Count(std::string_view substring) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(substring) != std::string::npos;
  }));
}

Result<> LogCapture::WaitFor(const Context& ctx, std::string_view substring, size_t count) const {
  WaitSet set({&changes_, &ctx.DoneEvent()});
  bool found = false;
  set.Until([&]() -> std::optional<size_t> {
    if (Count(substring) >= count) {
      found = true;
      return 0;
    }
    if (ctx.Done()) return 0;
    return std::nullopt;
  });
  if (found) return {};
  return Fail(*ctx.Err());
}

}  // namespace orv::base
