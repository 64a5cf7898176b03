// Helpers for the package manager tests: a tar.gz writer and a tree listing (temporary roots and file helpers
// come from the shared support).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_root.h"

namespace pmtest {
namespace fs = std::filesystem;

using orvik::testing::mode_of;
using orvik::testing::read_text;
using orvik::testing::TempRoot;
using orvik::testing::write_text;

// One member for write_tar_gz; type and perm take libarchive's AE_IF* file types and permission
// bits, and a default entry is a regular 0644 file.
struct TarEntry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string link;  // symlink target or hard-link source
  // When set, the entry is written as a hard link to link, and type is ignored.
  bool hard = false;
  // A fixed modification time, so tests can check that unpacking keeps it.
  time_t mtime = 1600000000;
};

// Writes entries in order into a gzip-compressed restricted pax tar; if the file cannot be opened
// the ASSERT returns from this function and the test is marked failed.
inline void write_tar_gz(const fs::path& file, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.perm);
    archive_entry_set_mtime(en, e.mtime, 0);
    if (e.hard) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.link.c_str());
      // A hard link carries no data of its own.
      archive_entry_set_size(en, 0);
    } else {
      archive_entry_set_filetype(en, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
      // Character devices get a fixed device number.
      if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
      // Only regular files declare a size; links, directories and special files declare zero.
      archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    archive_write_header(a, en);
    if (!e.hard && e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below `root`, relative, sorted.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing root yields an empty listing instead of an exception from the iterator.
  if (!fs::exists(root, ec)) return out;
  // Directories are listed as well as files; the iterator does not descend into symlinked
  // directories.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pmtest
