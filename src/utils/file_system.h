// Small file and directory operations used across the service (log target orvik_bus::utils::file_system).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace orvik::file_system {

inline constexpr const char* kTarget = "orvik_bus::utils::file_system";

// NotFound "Asset not found at location <plain path>" when missing.
Status exists_or_err(const std::filesystem::path& path);
// The same for `path`, named as `shown` (where it is to be found once in place).
Status exists_or_err(const std::filesystem::path& path, const std::filesystem::path& shown);
// Whole file as UTF-8 text; logs "Error reading file <quoted>" on failure.
Result<std::string> read_file_or_err(const std::filesystem::path& path);
// What a read of `path` gave, as UTF-8 text (else InvalidData "stream did not contain valid UTF-8"); a
// failure of the read or of the text logs "Error reading file <quoted>".
Result<std::string> checked_text(const std::filesystem::path& path, Result<std::string> bytes);
// Creates the directory and its parents when missing.
Status try_create_or_err(const std::filesystem::path& dir);

// An existing file opened read-only, or a missing file created empty and opened for writing.
struct OpenFile {
  std::shared_ptr<std::FILE> file;
  bool created = false;
};
Result<OpenFile> try_create_file_or_err(const std::filesystem::path& path);

// Removes a directory tree without following any link in it (utils/confined.h); a failure reads
// "remove_dir_all <quoted dir>: <cause>".
Status remove_tree_or_err(const std::filesystem::path& dir);
// Renames dir to <name>.bak.<YYYYMMDDhhmmss>[.<n>] beside it, or deletes it when purge is set: a purged
// directory is first renamed to a temporary sibling and removed there, so that a kill or a failure never
// leaves half of it in its place (the start-up's sweep removes the sibling). A failed removal reads
// "remove_dir_all <dir>: <cause>; what is left of it stays as <sibling> until the next start of the service
// removes it".
Status backup_or_purge_dir(const std::filesystem::path& dir, bool purge);
// Where backup_or_purge_dir moves `dir`: its first free backup name, or for a purge a new temporary sibling
// ".<name>.removed-<part>". InvalidInput "no parent directory for <dir>" or "invalid directory name <dir>".
Result<std::filesystem::path> aside_path(const std::filesystem::path& dir, bool purge);
// Renames `dir` to `aside` (never over an entry there), logging "backing up <dir> to <aside>" or "purging
// <dir>" at info; a failure reads "rename <dir> to <aside>: <cause>" (a purge: "remove_dir_all <dir>: <cause>").
Status move_aside(const std::filesystem::path& dir, const std::filesystem::path& aside, bool purge);
// Puts `path` on disk: a regular file, or a directory with every file and directory below it, each fsynced
// (links are not followed, the walk is that of utils/confined.h); nothing there is no error. Cheaper than
// flushing the whole file system when much else waits to be written there (a package just unpacked), but one
// call per file: for a few files, or where no one waits for it. Logged at debug with the count.
Status flush_tree(const std::filesystem::path& path);
// Puts the directory `dir` and everything below it on disk in one pass, syncfs(2) of its file system (what
// else waits to be written there goes too): for a large tree, and before anything waits for it. Logged at
// debug.
Status flush_file_system_of(const std::filesystem::path& dir);
// Puts a tree just written (an application's new files) on disk the cheaper of the two ways for its size: with
// at most kFewEntries files and directories below it, one by one (flush_tree), so that what else waits to be
// written on the file system (a runtime of a hundred MiB unpacked a moment before) does not hold it up; a
// larger tree in one pass (flush_file_system_of), since thousands of calls take longer than the whole file
// system. A tree that cannot be walked is the walk's error.
inline constexpr std::size_t kFewEntries = 100;
Status flush_new_tree(const std::filesystem::path& dir);
// The <YYYYMMDDhhmmss> part of a backup name for that instant (UTC).
std::string backup_stamp(std::chrono::system_clock::time_point now);
// Copies a directory tree; symbolic links are copied as links, and nothing is written through a link that
// stands below `dst` (utils/confined.h: `dst`'s parent is the trusted base).
Status copy_recursively(const std::filesystem::path& src, const std::filesystem::path& dst);
// Removes the temporary siblings (common/atomic_file.h: unfinished writes, copies, unpack directories and
// downloads) that a killed run left anywhere below <root>/tmp, <root>/assets and <root>/runtime; symbolic
// links are not followed, and each leftover is removed relative to the directory that listed it. A directory
// too deep to walk (confined::kMaxTreeDepth) is passed by. The temporary siblings of each path in `keep` stay
// (the places of a change whose journal is still there, which may name them: component::journal_needs), each
// logged at info. Each removal is logged at info, each failure and each pass at warn. Returns how many were
// removed. Run at start-up, before any request writes there and after the reinstalls a killed run left are
// finished (component/reinstall.h).
int remove_temporary_leftovers(const std::filesystem::path& root, const std::vector<std::filesystem::path>& keep = {});
// The last n lines of text (n = 0: unchanged).
std::string last_n_lines(const std::string& text, unsigned long long n);

}  // namespace orvik::file_system
