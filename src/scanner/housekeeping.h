#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::scanner {

// Removes every entry of dir, in name order, files and subdirectories alike (symbolic links are removed,
// never followed). Stops at the first failure with "failed to delete <path>: <cause>"; the directory
// itself stays. Logs "Deleted: <path>" per entry. Blocks on the file system; main thread.
base::Result<> deleteAllFiles(const std::filesystem::path& dir);

// The run stamp of a run file name ("<prefix><stamp>.log" or "<prefix><stamp>-report.json"), when the
// stamp is a real calendar date and time in the form 2025-03-07-14-05-09.
std::optional<std::string> runStampFromName(std::string_view name, std::string_view prefix);

// Removes the log and report files of all but the keep most recent runs beside stem. Never fails:
// problems are logged and skipped. Main thread.
void pruneOldRuns(const std::filesystem::path& stem, size_t keep);

}  // namespace orv::scanner
