#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scanner/capture/line_splitter.h"
#include "scanner/capture/writer.h"
#include "scanner/observe/lines.h"

namespace orv::scanner::observe {

// Time the scan spent in one directory.
struct directoryTiming {
  std::string Directory;  // "/" and at most three levels
  double Seconds = 0;
  int64_t Files = 0;

  bool operator==(const directoryTiming&) const = default;
};

// What a directory profile gives once the child has ended.
struct directorySummary {
  std::vector<directoryTiming> Directories;  // most expensive first, at most kTopDirectories
  int64_t Unmeasured = 0;                    // file lines whose directory found the map full
  std::string LastDirectory;                 // directory of the latest file line
  double IndexingSeconds = 0;                // walking time before the first file line, one decimal
};

// In diagnostics mode Syft prints a line per file it parses; the profile charges the time between one
// such line and the next to the directory of the earlier file (cut to three levels below the root) and
// notes how long the scan walked the filesystem first. Write takes every chunk whole and never fails; it
// runs on the task copying the child's output, Summarise on any thread.
class directoryProfile final : public capture::Writer {
 public:
  static constexpr size_t kMaxDirectories = 4096;
  static constexpr size_t kTopDirectories = 40;
  static constexpr int kDepth = 3;
  // A directory text is cut to this many bytes; real paths never reach it (PATH_MAX).
  static constexpr size_t kMaxDirectoryText = 4096;

  explicit directoryProfile(ElapsedClock elapsed);
  capture::WriteResult Write(std::string_view chunk) override;

  // Charges the last directory up to now and gives the list, the unmeasured count, the last directory
  // and the indexing seconds.
  directorySummary Summarise();

 private:
  // mayIndex false: the line is known not to hold the walking marker.
  void record(std::string_view line, bool mayIndex);
  void recordFile(std::string_view line);  // a line known to hold the file marker and not the walking one
  directoryTiming* timing(const std::string& dir);
  directoryTiming* count(const std::string& dir);
  void charge(directoryTiming* entry, std::chrono::nanoseconds d);

  const ElapsedClock elapsed_;
  std::mutex mu_;
  capture::lineSplitter splitter_;
  std::unordered_map<std::string, directoryTiming> directories_;
  int64_t unmeasured_ = 0;
  bool indexing_ = false;
  bool cataloging_ = false;
  std::chrono::nanoseconds catalogingAt_{0};
  std::string lastDirectory_;
  std::chrono::nanoseconds lastAt_{0};
  // The entry of lastDirectory_, or null when the map had no room for it. The map only grows, so a
  // directory that found it full would find it full again; elements never move once made.
  directoryTiming* lastEntry_ = nullptr;
  std::string pathScratch_, dirScratch_;  // reused per file line
};

// A profile whose clock gives the time elapsed since start.
std::unique_ptr<directoryProfile> newDirectoryProfile(std::chrono::steady_clock::time_point start);

// The file path named in a line's path= field: a quoted value is decoded (kept as written when its
// escapes do not decode); a bare one runs to the end of the line less any trailing key=value fields.
// Empty when the line has no path field.
std::string pathField(std::string_view line);

// The directory of a path cut to depth levels below the root: control characters become "?", invalid
// UTF-8 becomes U+FFFD, backslashes count as "/"; "/" when the path has no directory part.
std::string directoryPrefix(std::string_view path, int depth);

// Control characters to "?", bytes that are not valid UTF-8 to U+FFFD, everything else unchanged.
std::string printableOnly(std::string_view s);


// Writes the profile to the log, one line per item.
void logDirectoryProfile(const std::vector<directoryTiming>& directories, int64_t unmeasured,
                         const std::string& lastDirectory, double indexingSeconds);

}  // namespace orv::scanner::observe
