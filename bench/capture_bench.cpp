// Feeds Syft-like output through the scanner's capture chain (tail, task and collector watchers and, in
// diagnostics mode, the directory profile and the line filter in front of the tail) the way a scan
// attempt wires it, in pipe-sized chunks, and reports throughput and peak memory.
//
//   capture_bench generate <bytes> <file>       write realistic output to file
//   capture_bench run <file> [--diagnostics]    read file in 64 KiB chunks through the chain
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/capture/line_filter.h"
#include "scanner/capture/sync_writer.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/capture/writer.h"
#include "scanner/observe/directory_profile.h"
#include "scanner/observe/watchers.h"

namespace {

using orv::scanner::capture::FanOut;
using orv::scanner::capture::lineFilter;
using orv::scanner::capture::syncWriter;
using orv::scanner::capture::tailWriter;
using orv::scanner::capture::Writer;
namespace observe = orv::scanner::observe;

// The most bytes one read in run can hand on. Chunk ends ignore line ends, so the chain gets lines
// cut at arbitrary points, as it would from a pipe.
constexpr size_t kChunk = 65536;

// A shift-and-xor generator with a fixed seed, so repeated runs of this program with the same size
// write the same file. The state must not be 0: shifting and xoring 0 gives 0 for good, while a
// nonzero state never becomes 0.
struct rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1, so n must not be 0. The remainder favours small results slightly, which is
  // negligible for the small ranges used here.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// No entry starts or ends with a slash, because randomPath puts the slashes between the pieces.
const std::vector<std::string_view> kRoots = {
    "usr/lib", "usr/share", "usr/lib/x86_64-linux-gnu", "opt", "var/lib", "etc", "usr/local/lib", "home/app",
    "srv",     "usr/bin"};
const std::vector<std::string_view> kParts = {"python3",       "dist-packages",
                                              "site-packages", "node_modules",
                                              "doc",           "locale",
                                              "share",         "include",
                                              "jvm",           "java-17-openjdk-amd64",
                                              "lib",           "gems",
                                              "3.1.0",         "specifications",
                                              "perl5",         "vendor_perl",
                                              "golang",        "src",
                                              "pkg",           "mod",
                                              "github.com",    "cache",
                                              "apt",           "dpkg",
                                              "info",          "systemd",
                                              "system",        "firmware",
                                              "modules",       "6.1.0-18-amd64",
                                              "kernel",        "drivers",
                                              "net",           "@babel",
                                              "core",          "lodash",
                                              "webpack",       "esm",
                                              "dist",          "templates",
                                              "static",        "data",
                                              "conf.d",        "ssl",
                                              "certs",         "man",
                                              "man1"};
const std::vector<std::string_view> kFiles = {
    "package.json", "METADATA",    "RECORD",       "copyright",      "changelog.Debian.gz",
    "index.js",     "__init__.py", "libssl.so.3",  "libcrypto.so.3", "pom.properties",
    "MANIFEST.MF",  "go.mod",      "Gemfile.lock", "status",         "md5sums",
    "README.md",    "LICENSE",     "setup.cfg",    "main.go",        "app.jar",
    "python3.11"};
const std::vector<std::string_view> kTasks = {"dpkg-db-cataloger",
                                              "rpm-db-cataloger",
                                              "python-installed-package-cataloger",
                                              "javascript-package-cataloger",
                                              "java-archive-cataloger",
                                              "go-module-binary-cataloger",
                                              "elf-binary-package-cataloger",
                                              "ruby-installed-gemspec-cataloger",
                                              "file-digest-cataloger",
                                              "file-metadata-cataloger",
                                              "relationships-cataloger",
                                              "linux-kernel-cataloger"};

// Joins one root, up to five parts and a file name. Drawing "opt", a depth of 2, "lib", "src" and
// "go.mod" gives /opt/lib/src/go.mod. There is at least one directory before the file name, which
// nextFile relies on when it cuts the name off.
std::string randomPath(rng& r) {
  std::string p = "/";
  p += kRoots[r.below(kRoots.size())];
  // From 0 to 5; with 0 the file lies directly under the root.
  size_t depth = r.below(6);
  for (size_t i = 0; i < depth; ++i) {
    p += '/';
    p += kParts[r.below(kParts.size())];
  }
  p += '/';
  p += kFiles[r.below(kFiles.size())];
  return p;
}

int generate(uint64_t bytes, const char* file) {
  FILE* f = std::fopen(file, "w");
  if (f == nullptr) {
    std::perror(file);
    return 1;
  }
  rng r;
  std::string line;
  // Syft reads files directory by directory: a directory yields a run of files before the next one.
  std::string dir;
  // Files still to be named in dir. Starting at 0 makes the first nextFile call choose a
  // directory.
  size_t runLeft = 0;
  // Stays in one directory for 1 to 12 calls, then draws another. File names are drawn separately
  // each time, so a name can come up twice within a run.
  auto nextFile = [&] {
    if (runLeft == 0) {
      std::string p = randomPath(r);
      // Only the directory of the random path is kept: /opt/lib/go.mod leaves /opt/lib.
      dir = p.substr(0, p.rfind('/'));
      runLeft = 1 + r.below(12);
    }
    --runLeft;
    return dir + "/" + std::string(kFiles[r.below(kFiles.size())]);
  };
  uint64_t written = 0, lines = 0, gc = 0;
  // The longest path randomPath can build is under 160 characters, so each line fits with its
  // newline. A longer entry in the tables above must still leave room, since snprintf cuts what
  // does not fit.
  char buf[512];
  // The size is tested before a line is written, so the file ends on a whole line and may pass the
  // requested size by part of one. A request for 0 bytes gives an empty file.
  while (written < bytes) {
    // Spreads one hour of log time over the file by bytes written: about 1800 at the halfway
    // point, and at most 3599.
    int secs = static_cast<int>(written * 3600 / (bytes + 1));
    // One draw picks the kind of line: 60% and 25% for the two parsing forms, 12.5% package
    // locations, 2.3% collector lines and 0.2% finished tasks. It is also drawn during the walk,
    // where it goes unused.
    size_t pick = r.below(1000);
    if (written < bytes / 20) {  // the walk comes first
      std::snprintf(buf, sizeof buf, "[%04d] DEBUG indexing filetree path=%s\n", secs, randomPath(r).c_str());
      line = buf;
    } else if (pick < 600) {
      // The task name is copied into a string because a string_view promises no terminating zero.
      // The temporaries live until snprintf returns. This form and the quoted one below both
      // contain the phrase that run gives to lineFilter.
      std::snprintf(buf, sizeof buf, "[%04d] TRACE parsing file contents path=%s cataloger=%s\n", secs,
                    nextFile().c_str(), std::string(kTasks[r.below(kTasks.size())]).c_str());
      line = buf;
    } else if (pick < 850) {
      std::snprintf(buf, sizeof buf, "[%04d] TRACE msg=\"parsing file contents\" path=\"%s\"\n", secs,
                    nextFile().c_str());
      line = buf;
    } else if (pick < 975) {
      // Takes a fresh random path instead of nextFile, so these lines do not use up the current
      // directory's run.
      std::snprintf(buf, sizeof buf, "[%04d] DEBUG found package location path=%s layer=sha256:%016llx\n",
                    secs, randomPath(r).c_str(), static_cast<unsigned long long>(r.next()));
      line = buf;
    } else if (pick < 998) {
      ++gc;
      // Only the cycle number, time and percentage change; the heap sizes stay fixed. At 1800
      // seconds with draws of 42 and 3, the first line starts "gc 1 @1800.042s 3%".
      std::snprintf(buf, sizeof buf,
                    "gc %llu @%d.%03ds %d%%: 0.021+3.4+0.015 ms clock, 0.17+0.52/6.1/2.0+0.12 ms cpu, "
                    "%d->%d->%d MB, %d MB goal, 0 MB stacks, 0 MB globals, 4 P\n",
                    static_cast<unsigned long long>(gc), secs, static_cast<int>(r.below(1000)),
                    static_cast<int>(r.below(9)), 300, 310, 150, 300);
      line = buf;
    } else {
      // The fraction is padded to six digits, so draws of 12 and 345 print elapsed=12.000345s.
      std::snprintf(buf, sizeof buf, "[%04d]  INFO task completed elapsed=%d.%06ds task=%s\n", secs,
                    static_cast<int>(r.below(300)), static_cast<int>(r.below(1000000)),
                    std::string(kTasks[r.below(kTasks.size())]).c_str());
      line = buf;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
    ++lines;
  }
  std::fclose(f);
  std::fprintf(stderr, "generated %llu bytes, %llu lines\n", static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(lines));
  return 0;
}

int run(const char* file, bool diagnostics) {
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(file);
    return 1;
  }
  // Taken before the chain is built, so set-up counts towards the elapsed time. The task watcher
  // and the profile get the same starting point.
  auto start = std::chrono::steady_clock::now();
  // The chain exactly as a scan attempt builds it.
  tailWriter tail(65536);
  auto tasks = observe::newTaskWatcher(start);
  observe::gcWatcher gc;
  // Declared outside the branch because writers holds plain pointers into these objects, which
  // must outlive the reading loop. Both stay null without diagnostics.
  std::unique_ptr<observe::directoryProfile> profile;
  std::unique_ptr<lineFilter> filter;
  std::vector<Writer*> writers;
  if (diagnostics) {
    profile = observe::newDirectoryProfile(start);
    filter = std::make_unique<lineFilter>(tail, "parsing file contents");
    // The tail is not listed here: it sits behind the filter and would otherwise be fed by two
    // routes.
    writers = {filter.get(), tasks.get(), &gc, profile.get()};
    // These variables narrow the chain to show what the profile costs. Only their presence counts,
    // not their value, and if both are set the profile-only list wins.
    if (std::getenv("BENCH_NO_PROFILE")) writers = {filter.get(), tasks.get(), &gc};
    if (std::getenv("BENCH_ONLY_PROFILE")) writers = {profile.get()};
  } else {
    writers = {&tail, tasks.get(), &gc};
  }
  FanOut fan(std::move(writers));
  syncWriter head(fan);

  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    // A read may return fewer bytes than asked for, so only the first n bytes of the buffer are
    // passed on; 0 means end of file.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    (void)head.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  // The clock stops before the watchers are asked for their results, so summarising does not lower
  // the throughput. Time spent reading the file is included.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto [timings, dropped] = tasks->Timings();
  auto summary = gc.Summary();
  size_t directories = 0;
  if (profile) directories = profile->Summarise().Directories.size();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system time of the whole process, so unlike the wall time it also covers the
  // summaries above. One second and 250000 microseconds give 1.25.
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Rates are in millions of bytes per second. A gc_cycles of -1 means there was no collector
  // summary, and dirs is 0 without a profile.
  std::printf(
      "bytes=%llu seconds=%.3f mbps=%.1f cpu_seconds=%.3f cpu_mbps=%.1f maxrss_kb=%ld tasks=%zu dropped=%lld "
      "gc_cycles=%lld dirs=%zu "
      "last_line_len=%zu\n",
      static_cast<unsigned long long>(total), secs, static_cast<double>(total) / 1e6 / secs, cpu,
      static_cast<double>(total) / 1e6 / cpu, ru.ru_maxrss, timings.size(), static_cast<long long>(dropped),
      static_cast<long long>(summary ? summary->Cycles : -1), directories, tail.LastLine().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name, so args[1] is argv[2]. The calls below pass argv entries because they
  // need C strings.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "generate")
    return generate(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "run") {
    return run(argv[2], args.size() == 3 && args[2] == "--diagnostics");
  }
  std::fprintf(stderr, "usage: capture_bench generate <bytes> <file> | run <file> [--diagnostics]\n");
  return 2;
}
