// Whole files written through a temporary sibling, so readers and crashes never see half a file: renamed
// over the path (replacement) or linked to it (creation only).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/io_error.h"

namespace orvik {

// Writes all of `data` to the descriptor, again after interruptions and short writes; 0 or the errno of the
// failed write.
int write_all(int fd, std::string_view data);

// Appends everything the descriptor yields until its end to `out`; 0 or the errno of the failed read.
int read_all(int fd, std::string& out);

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over `path`.
// `mode` applies to the new file (0600 for files that hold secrets).
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Creates the file at `path` with all of `content`, or nothing: AlreadyExists when anything is there already
// (also when it appears meanwhile: the complete file is hard-linked into place, never renamed over).
Status write_file_exclusive(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// The whole file as bytes; the system error unchanged on failure.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace orvik
