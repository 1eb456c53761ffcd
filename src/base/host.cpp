/*
 * Reads host and process figures from /proc and a few system calls. The /proc readers load a small
 * text whole and parse it through string views into that text; most of the parsing is in functions
 * that take the text, so it can be tested on literal input. A figure that cannot be read or parsed
 * comes back as an error, except that the memory readers return 0 and the processor count falls
 * back to at least 1. Nothing is cached between calls.
 */
#include "base/host.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace orv::base {
namespace {

// /proc files report a size of 0, so read until the end rather than by size.
Result<std::string> readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno("open " + path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(Error::FromErrno("read " + path, errno));
  return out.str();
}

std::string procPath(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// True only if the whole text is one decimal number that fits. Callers must check the result
// before using out: "12x" returns false but has already stored 12.
bool parseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls fn(key, value) for each "key: value" line.
template <class Fn>
void forEachField(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final newline nl is npos, and substr then takes the rest as the last line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fn(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

uint64_t meminfoField(std::string_view key) {
  auto text = readProcFile("/proc/meminfo");
  if (!text) return 0;
  return ParseMeminfoBytes(*text, key);
}

}  // namespace

uint64_t ParseMeminfoBytes(std::string_view meminfo, std::string_view key) {
  uint64_t bytes = 0;
  forEachField(meminfo, [&](std::string_view k, std::string_view v) {
    // The key has to match in full, and the first non-zero value found is kept.
    if (k != key || bytes != 0) return;
    uint64_t multiplier = 1;
    if (v.ends_with("kB")) {
      multiplier = 1024;
      v = trim(v.substr(0, v.size() - 2));
    }
    uint64_t n = 0;
    // Dividing first keeps the product from wrapping. With kB the largest n accepted is 2^54 - 1;
    // 8052236 kB gives 8245489664 bytes.
    if (!parseU64(v, n) || n > UINT64_MAX / multiplier) return;
    bytes = n * multiplier;
  });
  return bytes;
}

uint64_t MemTotalBytes() { return meminfoField("MemTotal"); }
uint64_t MemAvailableBytes() { return meminfoField("MemAvailable"); }

int ProcessorsInAffinitySet() {
  // Start at the common size and grow the set until the kernel's mask fits.
  for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    // Pid 0 means the calling thread. EINVAL says the buffer is smaller than the kernel's mask, so
    // the loop doubles it; other errors end the loop and the online count is used instead.
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno.
    int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (err != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Result<std::string> HostName() {
  // The buffer is zeroed and gethostname gets one byte less, so the name ends in a NUL even if it
  // was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return Fail(Error::FromErrno("gethostname", errno));
  return std::string(buf);
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

Result<uint64_t> ParseStatCPUTicks(std::string_view stat) {
  // The command name in parentheses may hold spaces and ')'; fields resume after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail(Error("malformed stat: no command name", Code::kInvalid));
  std::string_view rest = stat.substr(close + 1);
  // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
  std::vector<std::string_view> fields;
  while (!rest.empty() && fields.size() < 13) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  }
  uint64_t utime = 0, stime = 0;
  // Index 0 holds field 3, so field 14 is at 11 and field 15 at 12.
  if (fields.size() < 13 || !parseU64(fields[11], utime) || !parseU64(fields[12], stime))
    return Fail(Error("malformed stat: no cpu times", Code::kInvalid));
  return utime + stime;
}

Result<double> ProcessCPUSeconds(pid_t pid) {
  auto text = readProcFile(procPath(pid, "stat"));
  if (!text) return Fail(text.error());
  auto ticks = ParseStatCPUTicks(*text);
  if (!ticks) return Fail(ticks.error());
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // At 100 ticks a second, 325 ticks make 3.25 seconds.
  return static_cast<double>(*ticks) / static_cast<double>(hz);
}

Result<uint64_t> ProcessRSSBytes(pid_t pid) {
  auto text = readProcFile(procPath(pid, "statm"));
  if (!text) return Fail(text.error());
  std::string_view s = *text;
  // The second number is the resident size in pages: "1234 567 89" with 4096-byte pages gives 567
  // * 4096 = 2322432.
  size_t a = s.find(' ');
  if (a == std::string_view::npos) return Fail(Error("malformed statm", Code::kInvalid));
  s = s.substr(a + 1);
  s = s.substr(0, s.find_first_of(" \n"));
  uint64_t pages = 0;
  if (!parseU64(s, pages)) return Fail(Error("malformed statm", Code::kInvalid));
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

Result<ProcessIO> ParseProcIO(std::string_view io) {
  ProcessIO out;
  bool haveChars = false, haveCalls = false;
  forEachField(io, [&](std::string_view k, std::string_view v) {
    if (k == "rchar") haveChars = parseU64(v, out.ReadChars);
    if (k == "syscr") haveCalls = parseU64(v, out.ReadCalls);
  });
  // A missing figure fails the parse rather than passing for a real 0.
  if (!haveChars || !haveCalls) return Fail(Error("malformed io accounting", Code::kInvalid));
  return out;
}

Result<ProcessIO> ProcessReadIO(pid_t pid) {
  auto text = readProcFile(procPath(pid, "io"));
  if (!text) return Fail(text.error());
  return ParseProcIO(*text);
}

}  // namespace orv::base
