#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::scanner {

// Makes dir a real directory (permissions 0755, missing parents created). A symbolic link in its place
// is removed, never followed, and a directory made instead, with one line saying so: emptying or writing
// through the link would reach whatever it points at. Anything else that is not a directory fails.
// Blocks on the file system; main thread.
base::Result<> ensureRealDirectory(const std::filesystem::path& dir);

// Removes every entry of dir, in name order, files and subdirectories alike (symbolic links are removed,
// never followed). Stops at the first failure with "failed to delete <path>: <cause>"; the directory
// itself stays. Logs "Deleted: <path>" per entry. A dir that is itself a symbolic link is refused, not
// followed. Blocks on the file system; main thread.
base::Result<> deleteAllFiles(const std::filesystem::path& dir);

// The run stamp of a run file name ("<prefix><stamp>.log" or "<prefix><stamp>-report.json"), when the
// stamp is a real calendar date and time in the form 2025-03-07-14-05-09.
std::optional<std::string> runStampFromName(std::string_view name, std::string_view prefix);

// Removes the log and report files of all but the keep most recent runs beside stem. The run stamped
// currentStamp, when given, is always kept and takes one of the keep places, whatever stamps the other
// files carry (after the clock was set back, older runs can look newer). Never fails: problems are
// logged and skipped. Main thread.
void pruneOldRuns(const std::filesystem::path& stem, size_t keep, std::string_view currentStamp = {});

}  // namespace orv::scanner
