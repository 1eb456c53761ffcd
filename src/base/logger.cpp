#include "base/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace orv::base {

namespace {

struct Logger {
  std::mutex mu;  // guards the fields below; held only to hand lines over, never during write(2)
  std::vector<int> fds{STDERR_FILENO};
  std::vector<LogCapture*> captures;
  std::string pending;  // lines handed over and not yet taken by a writer, in order

  // Held by the one thread that writes: it takes what is pending and writes it to every destination, so
  // lines keep one order across destinations and never interleave. Taken after mu is released.
  std::mutex writeMu;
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

namespace {

// Takes what is pending and writes it to every destination. The caller holds writeMu.
void writeBatch(Logger& l) {
  thread_local std::string batch;
  thread_local std::vector<int> fds;
  {
    std::lock_guard lock(l.mu);
    batch.swap(l.pending);
    l.pending.clear();
    fds.assign(l.fds.begin(), l.fds.end());
  }
  for (int fd : fds) writeAll(fd, batch);
  batch.clear();
  // A burst may have grown the buffer; its memory goes back.
  if (batch.capacity() > 64 * 1024) std::string().swap(batch);
}

// Writes what is pending while this thread holds writeMu, then gives writeMu up. Lines handed over while
// it wrote are written too, by this thread or by the one that took writeMu after it.
void writePending(Logger& l, std::unique_lock<std::mutex>& writing) {
  for (;;) {
    writeBatch(l);
    writing.unlock();
    {
      std::lock_guard lock(l.mu);
      if (l.pending.empty()) return;
    }
    // More came while writing and its authors did not get writeMu: write it, unless another writer
    // has taken over, which then does the same check when it is done.
    if (!writing.try_lock()) return;
  }
}

// Appends one line to what is pending. The caller holds mu.
void appendLine(Logger& l, std::string_view prefix, std::string_view msg) {
  l.pending.append(prefix).append(msg);
  if (msg.empty() || msg.back() != '\n') l.pending.push_back('\n');
  if (!l.captures.empty()) {
    std::string_view bare = msg;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    for (LogCapture* c : l.captures) c->record(std::string(bare));
  }
}

template <class Lines>
void handOver(const Lines& msgs, bool wait) {
  std::string_view prefix = nowPrefix();
  Logger& l = logger();
  {
    std::lock_guard lock(l.mu);
    for (std::string_view msg : msgs) appendLine(l, prefix, msg);
  }
  // Whoever holds writeMu next writes this line; waiting for it means the line is out once we have it.
  std::unique_lock writing(l.writeMu, std::defer_lock);
  if (wait) writing.lock();
  else if (!writing.try_lock()) return;
  writePending(l, writing);
}

}  // namespace

void LogLine(std::string_view msg) { handOver(std::span<const std::string_view>(&msg, 1), true); }

void LogLineNoWait(std::string_view msg) { handOver(std::span<const std::string_view>(&msg, 1), false); }

void LogLines(std::span<const std::string> msgs) {
  if (!msgs.empty()) handOver(msgs, true);
}

void SetLogDestinations(std::vector<int> fds) {
  Logger& l = logger();
  // Lines handed over before go to the old destinations, and no write to those is under way when this
  // returns, so the caller may close them.
  std::unique_lock writing(l.writeMu);
  writeBatch(l);
  {
    std::lock_guard lock(l.mu);
    l.fds = std::move(fds);
  }
  writePending(l, writing);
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
