/*
 * Keeps the directories that hold run output in order: it makes a directory real, empties one, and
 * removes the files of older runs. Decisions about links and directories rest on lstat, which
 * looks at the entry itself and not at what a link points to. Pruning lists the names, reads a
 * stamp out of each, groups files by stamp and unlinks the groups past the limit. The first two
 * operations return their errors to the caller, while pruning only logs them.
 */
#include "scanner/housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/logger.h"

namespace orv::scanner {
namespace fs = std::filesystem;

namespace {

base::Error fsError(std::string op, const fs::path& path, const std::error_code& ec) {
  // std::filesystem reports errno values through the generic or system category.
  return base::Error::FromErrno(std::move(op) + " " + path.string(), ec.value());
}

// Lists the names in dir, sorted.
base::Result<std::vector<std::string>> listNames(const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads are used so that a failure comes back as a Result and not as an
  // exception.
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(fsError("open", dir, ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(fsError("readdirent", dir, ec));
    names.push_back(it->path().filename().string());
  }
  // A failed increment makes the iterator equal to the end, which looks like a finished directory.
  // This check keeps a partial listing from passing as a full one.
  if (ec) return base::Fail(fsError("readdirent", dir, ec));
  // Directory order is unspecified; sorting makes the order of deletions and of their log lines
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and does not check for overflow; the longest field passed in is the
// four-digit year.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The order of checks matters: the length makes the fixed positions valid, the digit test must
// precede number, and the month range must hold before it indexes kDays.
bool validStamp(std::string_view s) {
  // 2025-03-07-14-05-09
  if (s.size() != 19) return false;
  for (size_t dash : {4, 7, 10, 13, 16})
    if (s[dash] != '-') return false;
  std::string_view fields[] = {s.substr(0, 4),  s.substr(5, 2),  s.substr(8, 2),
                               s.substr(11, 2), s.substr(14, 2), s.substr(17, 2)};
  for (std::string_view f : fields)
    if (!allDigits(f)) return false;
  const int year = number(fields[0]), month = number(fields[1]), day = number(fields[2]);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is a leap year, 1900 is not (divisible by 100 but not by 400), and 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= monthDays && number(fields[3]) < 24 && number(fields[4]) < 60 && number(fields[5]) < 60;
}

}  // namespace

base::Result<> ensureRealDirectory(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // The target is read before the unlink, as it is gone afterwards. It serves the log line
    // alone, so failing to read it does not stop the replacement.
    const fs::path target = fs::read_symlink(dir, ec);
    // ENOENT means the link has already disappeared, which is the state wanted here.
    if (unlink(dir.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::Error::FromErrno("remove symbolic link " + dir.string(), errno));
    base::Logf("{} was a symbolic link to {}; replaced it with a directory", dir.string(),
               ec ? std::string("an unreadable target") : target.string());
  }
  return base::MkdirAll(dir);
}

base::Result<> deleteAllFiles(const fs::path& dir) {
  struct stat st {};
  // If lstat itself fails, the code goes on and listNames reports why the directory cannot be
  // opened.
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return base::Fail(base::Error(dir.string() + " is a symbolic link; its target is not emptied", base::Code::kInvalid));
  auto names = listNames(dir);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return base::Fail("failed to delete " + path.string(), fsError("unlinkat", path, ec));
    base::Logf("Deleted: {}", path.string());
  }
  return {};
}

std::optional<std::string> runStampFromName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // Whatever is left between prefix and suffix must be a stamp, so "<stamp>.log.1" and
  // "<stamp>.json" are turned away.
  if (name.ends_with("-report.json")) {
    name.remove_suffix(std::string_view("-report.json").size());
  } else if (name.ends_with(".log")) {
    name.remove_suffix(std::string_view(".log").size());
  } else {
    return std::nullopt;
  }
  if (!validStamp(name)) return std::nullopt;
  return std::string(name);
}

void pruneOldRuns(const fs::path& stem, size_t keep, std::string_view currentStamp) {
  // A bare stem such as "orvane-scanner" has no parent path, and an empty path cannot be listed.
  const fs::path dir = stem.parent_path().empty() ? fs::path(".") : stem.parent_path();
  const std::string prefix = stem.filename().string() + "-";
  auto names = listNames(dir);
  if (!names) {
    base::Logf("Could not read {} to prune old runs: {}", dir.string(), names.error().Text());
    return;
  }
  // Stamps have fixed-width fields from the largest unit down, so text order is time order.
  std::map<std::string, std::vector<std::string>, std::greater<>> runs;
  for (const std::string& name : *names) {
    struct stat st {};
    // A directory may carry a run-like name, but it is not a run file and unlink would fail on it.
    if (lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (auto stamp = runStampFromName(name, prefix)) runs[*stamp].push_back(name);
  }
  // The current run holds its place outside the ordering, so the newest others get the rest.
  size_t keepOthers = keep;
  // Erasing the current run shields its files from the loop below. It uses up a place only if it
  // has files here, and the test for zero stops the unsigned count from wrapping.
  if (!currentStamp.empty() && runs.erase(std::string(currentStamp)) > 0 && keepOthers > 0) --keepOthers;
  // Besides ending quietly when nothing is due, this keeps the subtraction in the final log line
  // from going below zero.
  if (runs.size() <= keepOthers) return;

  size_t removed = 0, index = 0;
  for (const auto& [stamp, files] : runs) {
    // The map runs from newest to oldest, so the first keepOthers entries are passed over. With 12
    // other runs and 9 places, the last 3 are deleted.
    if (index++ < keepOthers) continue;
    for (const std::string& name : files) {
      const fs::path path = dir / name;
      if (unlink(path.c_str()) != 0) {
        base::Logf("Could not delete {}: {}", name, base::Error::FromErrno("remove " + path.string(), errno).Text());
        continue;
      }
      ++removed;
    }
  }
  base::Logf("Pruned {} file(s) from {} run(s), keeping the most recent {}", removed, runs.size() - keepOthers, keep);
}

}  // namespace orv::scanner
