// ZIP extraction (stored, deflate, bzip2, Zstandard entries).
#pragma once

#include <filesystem>

#include "common/io_error.h"

namespace orvik::package_manager {

// Unpacks a ZIP archive into `dest`. Entries whose stored name holds a NUL, is absolute, carries a drive or
// climbs above the top with ".." are skipped. An archive that cannot be opened gives that I/O error, one that
// is no readable ZIP archive an error of kind Other.
Status extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace orvik::package_manager
