#include "base/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/strings.h"

namespace orv::base {

namespace {

struct Logger {
  Logger() { setDestinations({STDERR_FILENO}); }

  // Caller holds mu (or is the constructor).
  void setDestinations(std::vector<int> newFds) {
    fds = std::move(newFds);
    const char* stream = std::getenv("JOURNAL_STREAM");
    journal.assign(fds.size(), false);
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      journal[i] = IsJournalStream(fds[i], stream);
      any = any || journal[i];
    }
    // Lines already pending for the new destinations have no priority; the journal takes them as they are.
    if (any && !journalActive.load(std::memory_order_relaxed)) pendingJournal = pending;
    if (!any) pendingJournal.clear();
    journalActive.store(any, std::memory_order_relaxed);
  }

  std::mutex mu;  // guards the fields below; held only to hand lines over, never during write(2)
  std::vector<int> fds;
  std::vector<bool> journal;  // per destination: it is the journal and gets the priority prefixes
  std::vector<LogCapture*> captures;
  std::string pending;         // lines handed over and not yet taken by a writer, in order
  std::string pendingJournal;  // the same lines with their priorities, kept only while a journal is a destination
  // Whether a destination is the journal; read without mu only to skip classifying lines nobody needs.
  std::atomic<bool> journalActive{false};

  // The watched log file; read and written only while holding writeMu.
  int watchedFd = -1;
  std::string watchedPath;
  bool watchedFailed = false;

  // Held by the one thread that writes: it takes what is pending and writes it to every destination, so
  // lines keep one order across destinations and never interleave. Taken after mu is released.
  std::mutex writeMu;
};

Logger& logger() {
  static Logger l;
  return l;
}

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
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
  thread_local std::string journalBatch;
  thread_local std::vector<int> fds;
  thread_local std::vector<bool> journal;
  {
    std::lock_guard lock(l.mu);
    batch.swap(l.pending);
    l.pending.clear();
    journalBatch.swap(l.pendingJournal);
    l.pendingJournal.clear();
    fds.assign(l.fds.begin(), l.fds.end());
    journal.assign(l.journal.begin(), l.journal.end());
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const int fd = fds[i];
    const int err = writeAll(fd, journal[i] ? journalBatch : batch);
    // Only the log file's failure is told, once, on standard error: a console that cannot be written
    // has nowhere else to go, and without the note a full disk would leave no trace at all.
    if (err != 0 && fd == l.watchedFd && !l.watchedFailed && fd != STDERR_FILENO) {
      l.watchedFailed = true;
      std::string note(nowPrefix());
      note += "Failed to write log file: " + Error::FromErrno("write " + l.watchedPath, err).Text() + "\n";
      writeAll(STDERR_FILENO, note);
    }
  }
  batch.clear();
  journalBatch.clear();
  // A burst may have grown the buffers; their memory goes back.
  if (batch.capacity() > 64 * 1024) std::string().swap(batch);
  if (journalBatch.capacity() > 64 * 1024) std::string().swap(journalBatch);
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

// Appends one line to what is pending, and to the journal's copy with its priority while a journal is a
// destination. The caller holds mu.
void appendLine(Logger& l, std::string_view prefix, std::string_view msg, LogPriority priority) {
  const bool endsLine = !msg.empty() && msg.back() == '\n';
  l.pending.append(prefix).append(msg);
  if (!endsLine) l.pending.push_back('\n');
  if (l.journalActive.load(std::memory_order_relaxed)) {
    // journald reads "<N>" at the start of a line as its priority and removes it; lines without one
    // are information.
    if (priority == LogPriority::kError) l.pendingJournal.append("<3>");
    if (priority == LogPriority::kWarning) l.pendingJournal.append("<4>");
    l.pendingJournal.append(prefix).append(msg);
    if (!endsLine) l.pendingJournal.push_back('\n');
  }
  if (!l.captures.empty()) {
    std::string_view bare = msg;
    if (endsLine) bare.remove_suffix(1);
    for (LogCapture* c : l.captures) c->record(std::string(bare));
  }
}

template <class Lines>
void handOver(const Lines& msgs, bool wait, LogPriority priority) {
  std::string_view prefix = nowPrefix();
  Logger& l = logger();
  {
    std::lock_guard lock(l.mu);
    for (std::string_view msg : msgs) appendLine(l, prefix, msg, priority);
  }
  // Whoever holds writeMu next writes this line; waiting for it means the line is out once we have it.
  std::unique_lock writing(l.writeMu, std::defer_lock);
  if (wait) writing.lock();
  else if (!writing.try_lock()) return;
  writePending(l, writing);
}

}  // namespace

void LogLine(std::string_view msg) { handOver(std::span<const std::string_view>(&msg, 1), true, LogPriority::kInfo); }

void LogLine(std::string_view msg, LogPriority priority) { handOver(std::span<const std::string_view>(&msg, 1), true, priority); }

void LogLineNoWait(std::string_view msg) { handOver(std::span<const std::string_view>(&msg, 1), false, LogPriority::kInfo); }

LogPriority FormatPriority(std::string_view format) {
  // What the formats of this code base say when they report a failure they go on from.
  static constexpr std::array<std::string_view, 9> kFailureWords = {
      "fail", "error", "could not", "cannot", "incomplete", "unexpectedly", "dropping", "non-200",
      "ignored sigterm"};
  const std::string lower = ToLower(format);
  for (std::string_view word : kFailureWords)
    if (lower.find(word) != std::string::npos) return LogPriority::kWarning;
  return LogPriority::kInfo;
}

void LogFormatted(std::string_view msg, std::string_view format) {
  const bool journal = logger().journalActive.load(std::memory_order_relaxed);
  handOver(std::span<const std::string_view>(&msg, 1), true, journal ? FormatPriority(format) : LogPriority::kInfo);
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::string_view text(journalStream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  const char* devEnd = text.data() + colon;
  if (auto [p, ec] = std::from_chars(text.data(), devEnd, dev); ec != std::errc() || p != devEnd) return false;
  const char* inoEnd = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(devEnd + 1, inoEnd, ino); ec != std::errc() || p != inoEnd) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

void LogLines(std::span<const std::string> msgs) {
  if (!msgs.empty()) handOver(msgs, true, LogPriority::kInfo);
}

void SetLogDestinations(std::vector<int> fds) {
  Logger& l = logger();
  // Lines handed over before go to the old destinations, and no write to those is under way when this
  // returns, so the caller may close them.
  std::unique_lock writing(l.writeMu);
  writeBatch(l);
  {
    std::lock_guard lock(l.mu);
    l.setDestinations(std::move(fds));
  }
  writePending(l, writing);
}

void WatchLogFileWrites(int fd, std::string path) {
  Logger& l = logger();
  std::lock_guard writing(l.writeMu);
  l.watchedFd = fd;
  l.watchedPath = std::move(path);
  l.watchedFailed = false;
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
