// What the test program itself puts on disk, seen without tracing it: a test executable that links
// orvik_test_fsync_log has its fsync(2) replaced by one that notes what it flushes and then calls the C
// library's. Only the program's own code is seen (the C library's inner calls are not).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace orvik::testing {

// Notes, while it lives, every fsync of the process: each file or directory by its device and inode, and for a
// directory, which of the `watched` entries it held at that moment. The directories of the watched entries must
// exist when it is made. One at a time, made and ended while no other thread of the test flushes.
class FsyncLog {
 public:
  explicit FsyncLog(const std::vector<std::filesystem::path>& watched = {});
  ~FsyncLog();
  FsyncLog(const FsyncLog&) = delete;
  FsyncLog& operator=(const FsyncLog&) = delete;

  // Whether the file or directory now at `path` (links not followed) was flushed.
  bool flushed(const std::filesystem::path& path) const;
  // Whether the directory of the watched `entry` was flushed while the entry was there, and while it was not.
  bool directory_flushed_holding(const std::filesystem::path& entry) const;
  bool directory_flushed_without(const std::filesystem::path& entry) const;

  void note(int fd);  // called by the replaced fsync

 private:
  struct Watch {
    std::filesystem::path entry;
    dev_t dev;
    ino_t ino;  // of the entry's directory
    bool holding = false, without = false;
  };
  const Watch* watch_of(const std::filesystem::path& entry) const;

  mutable std::mutex mutex_;
  std::vector<Watch> watches_;
  std::set<std::pair<dev_t, ino_t>> flushed_;
};

}  // namespace orvik::testing
