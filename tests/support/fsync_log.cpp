/*
 * Records fsync calls by interposing the C library's fsync. g_log points at the one live FsyncLog,
 * and the replacement fsync hands it each descriptor before calling the real function found
 * through dlsym(RTLD_NEXT). The constructor resolves each watched entry's parent directory to a
 * device and inode. note records every flushed object and, when a flushed directory matches a
 * watch, whether the entry was in it at that moment. Queries take the same mutex as note.
 */
#include "support/fsync_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

namespace orvik::testing {
namespace fs = std::filesystem;

namespace {

std::atomic<FsyncLog*> g_log{nullptr};

}  // namespace

FsyncLog::FsyncLog(const std::vector<fs::path>& watched) {
  for (const fs::path& entry : watched) {
    struct stat st {};
    // On failure st stays zeroed, so the watch is still stored but would match only a device and
    // inode of zero.
    if (::stat(entry.parent_path().c_str(), &st) != 0) ADD_FAILURE() << "no directory of " << entry;
    watches_.push_back({entry, st.st_dev, st.st_ino});
  }
  FsyncLog* none = nullptr;
  // Compare-exchange from null installs this log only when none is live; the destructor clears the
  // pointer only if it still points here.
  if (!g_log.compare_exchange_strong(none, this)) ADD_FAILURE() << "another FsyncLog is alive";
}

FsyncLog::~FsyncLog() {
  FsyncLog* self = this;
  g_log.compare_exchange_strong(self, nullptr);
}

void FsyncLog::note(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lock(mutex_);
  flushed_.insert({st.st_dev, st.st_ino});
  if (!S_ISDIR(st.st_mode)) return;
  for (Watch& w : watches_) {
    if (w.dev != st.st_dev || w.ino != st.st_ino) continue;
    struct stat entry {};
    (::fstatat(fd, w.entry.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 ? w.holding : w.without) = true;
  }
}

bool FsyncLog::flushed(const fs::path& path) const {
  struct stat st {};
  std::lock_guard lock(mutex_);
  // The current path is looked up with lstat, so an entry replaced since the flush has a new inode
  // and reads as not flushed.
  return ::lstat(path.c_str(), &st) == 0 && flushed_.count({st.st_dev, st.st_ino}) != 0;
}

const FsyncLog::Watch* FsyncLog::watch_of(const fs::path& entry) const {
  for (const Watch& w : watches_)
    if (w.entry == entry) return &w;
  ADD_FAILURE() << entry << " is not watched";
  return nullptr;
}

bool FsyncLog::directory_flushed_holding(const fs::path& entry) const {
  std::lock_guard lock(mutex_);
  const Watch* w = watch_of(entry);
  return w != nullptr && w->holding;
}

bool FsyncLog::directory_flushed_without(const fs::path& entry) const {
  std::lock_guard lock(mutex_);
  const Watch* w = watch_of(entry);
  return w != nullptr && w->without;
}

}  // namespace orvik::testing

// The program's own fsync: noted, then the C library's.
extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  // Resolved once: the next fsync in symbol lookup order after this one.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  if (orvik::testing::FsyncLog* log = orvik::testing::g_log.load()) log->note(fd);
  return real(fd);
}
