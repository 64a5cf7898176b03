/*
 * Writes whole files through a temporary sibling that is filled, synced and then renamed or
 * hard-linked into place, and reads whole files under a size cap. StagedFile creates the sibling
 * with an exclusive open, fills and syncs it, and removes it on destruction unless released;
 * write_staged hands its name to rename_and_flush, which flushes the changed directories and
 * passes any flush failure to the reporter held in g_unflushed instead of returning it.
 * RenamesToFlush does the same for many renames, flushing each distinct directory once. The naming
 * helpers all draw on kSiblingMarks, so a name made by temp_sibling is recognized again by
 * is_temp_sibling_name and is_temp_sibling_of.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "common/unique_fd.h"

namespace orvik {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write is not an error: the written prefix is dropped and the rest is written again.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// Both the mkstemp template suffix and the length of every random part, so all naming and matching
// below slices exactly six characters.
constexpr std::string_view kRandomPart = "XXXXXX";

struct SiblingMark {
  TempSibling kind;
  std::string_view mark;
};
// The one table from which names are both built and recognized; adding a kind here makes its
// siblings recognizable with no other change.
constexpr SiblingMark kSiblingMarks[] = {
    {TempSibling::Write, ".tmp"},
    {TempSibling::Copy, ".copy-"},
    {TempSibling::Unpack, ".unpack-"},
    {TempSibling::Download, ".part-"},
    {TempSibling::Removed, ".removed-"},
    {TempSibling::Staged, ".staged-"},
    {TempSibling::Kept, ".kept-"},
    {TempSibling::Added, ".added-"},
};

// mkstemp and mkdtemp fill the template with letters and digits.
bool random_part(std::string_view s) {
  if (s.size() != kRandomPart.size()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

namespace {

std::string_view mark_of(TempSibling kind) {
  for (const SiblingMark& m : kSiblingMarks)
    if (m.kind == kind) return m.mark;
  return {};
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? "." : dir;
}

}  // namespace

// Example: target "/a/b/config.toml", Write, part "Ab12Cd" gives "/a/b/.config.toml.tmpAb12Cd"; a
// bare "config.toml" gives "./.config.toml.tmpAb12Cd".
std::filesystem::path temp_sibling(const std::filesystem::path& target, TempSibling kind, std::string_view part) {
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  std::string name = ".";
  name.append(target.filename().string()).append(mark_of(kind)).append(part);
  return directory_of(target) / name;
}

std::filesystem::path numbered_sibling(const std::filesystem::path& target, TempSibling kind, std::string_view part,
                                       std::size_t number) {
  // Only the mark, part and number, never the target's name: target "/a/b/x", Staged, "Ab12Cd", 17
  // gives "/a/b/.staged-Ab12Cd-17".
  std::string name(mark_of(kind));
  name.append(part).append("-").append(std::to_string(number));
  return directory_of(target) / name;
}

std::string temp_sibling_template(const std::filesystem::path& target, TempSibling kind) {
  return temp_sibling(target, kind, kRandomPart).string();
}

std::string temp_sibling_part() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string part;
  // Six independent picks from 62 letters and digits, the same alphabet random_part accepts.
  for (std::size_t i = 0; i < kRandomPart.size(); ++i) part += kAlphabet[pick(random)];
  return part;
}

bool is_temp_sibling_name(std::string_view name) {
  // A name needs a leading dot, a six-character random tail and, between them, a known mark
  // preceded by at least one character of the target's name.
  if (name.size() < 2 || name[0] != '.' || name.size() < kRandomPart.size()) return false;
  if (!random_part(name.substr(name.size() - kRandomPart.size()))) return false;
  // The text between the leading dot and the random tail: for ".config.toml.tmpAb12Cd" it is
  // "config.toml.tmp", which ends with ".tmp".
  const std::string_view before = name.substr(1, name.size() - 1 - kRandomPart.size());
  for (const SiblingMark& m : kSiblingMarks)
    // The target's name is not empty.
    if (before.size() > m.mark.size() && before.substr(before.size() - m.mark.size()) == m.mark) return true;
  return false;
}

bool is_temp_sibling_of(std::string_view name, const std::filesystem::path& target, TempSibling kind) {
  if (name.size() < kRandomPart.size()) return false;
  const std::string_view part = name.substr(name.size() - kRandomPart.size());
  // The candidate's own last six characters are taken as the part and the expected name is rebuilt
  // from them, so one comparison checks both the target's name and the mark.
  return random_part(part) && temp_sibling(target, kind, part).filename() == name;
}

bool is_temp_sibling_of(std::string_view name, const std::filesystem::path& target) {
  for (const SiblingMark& m : kSiblingMarks)
    if (is_temp_sibling_of(name, target, m.kind)) return true;
  return false;
}

namespace {

// A complete, flushed copy of `content` in a temporary sibling of `name` in the opened directory `dir`,
// removed unless released.
class StagedFile {
 public:
  StagedFile(int dir, const std::filesystem::path& name, const FileFiller& fill, mode_t mode,
             const std::optional<FileOwner>& owner = std::nullopt)
      : dir_(dir) {
    UniqueFd fd;
    // A name already taken (EEXIST) is retried with a fresh random part, up to 100 more times; any
    // other open error ends construction with err_ set and no name to remove.
    for (int attempt = 0; !fd.valid(); ++attempt) {
      name_ = temp_sibling(name, TempSibling::Write, temp_sibling_part()).string();
      // O_EXCL and O_NOFOLLOW make the open create a new file and never reuse an existing entry or
      // follow a link there; 0600 keeps others out until fchmod sets the final mode.
      fd.reset(::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid() && (errno != EEXIST || attempt >= 100)) {
        err_ = errno;
        name_.clear();
        return;
      }
    }
    // Each step runs only while no earlier one failed, so err_ holds the first error; fchmod
    // follows fchown so the final mode is set on the final owner.
    if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) err_ = errno;
    if (err_ == 0 && ::fchmod(fd.get(), mode) != 0) err_ = errno;
    if (err_ == 0) err_ = fill(fd.get());
    // Synced before any rename, so the name that is committed never points at unwritten data.
    if (err_ == 0 && ::fsync(fd.get()) != 0) err_ = errno;
    // The close error counts only when nothing failed earlier, again keeping the first error.
    if (int closed = fd.close_checked(); closed != 0 && err_ == 0) err_ = closed;
  }
  ~StagedFile() {
    // Removes the temporary name on any failure path, including a failed rename or link after
    // construction.
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int error() const { return err_; }  // 0 when the copy is complete
  const char* name() const { return name_.c_str(); }
  // Called once the temporary name has been renamed away, so the destructor no longer unlinks it.
  void released() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
  int err_ = 0;
};

// The directory `path` lies in, opened (links on the way followed: the caller named it; only to name
// entries in, so no read permission is needed), and its name there.
struct Place {
  UniqueFd dir;
  std::filesystem::path name;
};
Result<Place> place_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // O_PATH only names the directory for the *at calls, so no read permission on it is needed.
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return IoError::from_errno(errno);
  return Place{std::move(dir), path.filename()};
}

// The whole regular file behind an open descriptor, as read_file_bytes describes.
Result<std::string> read_opened(const UniqueFd& fd, std::size_t cap) {
  // An invalid descriptor means the open failed, and that open's errno is what is returned.
  if (!fd.valid()) return IoError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno);
  // A directory fails as read(2) would fail on it.
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return IoError(IoErrorKind::InvalidInput, "not a regular file");
  return read_capped(fd.get(), cap);
}

// O_NONBLOCK keeps opening a FIFO from hanging before the regular-file check in read_opened;
// O_NOCTTY keeps a terminal from becoming the controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

namespace {

// Atomic because the reporter may be installed while other threads rename and flush.
std::atomic<UnflushedReporter> g_unflushed{nullptr};

// The directory's entries on disk. `dir` may be an O_PATH descriptor, which fsync refuses: the directory is
// opened again through it for reading.
int flush_directory(int dir) {
  // fsync fails on an O_PATH descriptor, so "." is opened again through it for reading.
  UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return errno;
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

bool same_directory(int a, int b) {
  struct stat sa {}, sb {};
  if (a == b) return true;
  // When either directory cannot be examined they count as different, so both get flushed.
  if (::fstatat(a, ".", &sa, 0) != 0 || ::fstatat(b, ".", &sb, 0) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void flushed_after_rename(int from_dir, int to_dir, const std::filesystem::path& shown) {
  // The target directory first, where the new entry appeared; the source only when it is another
  // directory.
  int err = flush_directory(to_dir);
  if (err == 0 && !same_directory(from_dir, to_dir)) err = flush_directory(from_dir);
  if (err == 0) return;
  if (UnflushedReporter report = g_unflushed.load()) report(shown, err);
}

Status write_staged(int dir, const std::filesystem::path& name, const FileFiller& fill, mode_t mode,
                    const std::optional<FileOwner>& owner, const std::filesystem::path& shown) {
  StagedFile staged(dir, name, fill, mode, owner);
  if (staged.error() != 0) return IoError::from_errno(staged.error());
  // On a failed rename the early return leaves staged unreleased, so its destructor removes the
  // temporary file.
  ORVIK_TRY(rename_and_flush(dir, staged.name(), dir, name, shown));
  staged.released();
  return Ok();
}

}  // namespace

void report_unflushed_with(UnflushedReporter reporter) { g_unflushed.store(reporter); }

Status rename_and_flush(int from_dir, const std::filesystem::path& from, int to_dir, const std::filesystem::path& to,
                        const std::filesystem::path& shown, unsigned flags) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) != 0) return IoError::from_errno(errno);
  flushed_after_rename(from_dir, to_dir, shown);
  return Ok();
}

Status rename_and_flush(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  RenamesToFlush renames;
  return renames.rename(from, to, flags);
}

Status RenamesToFlush::rename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) return IoError::from_errno(errno);
  // Both directories whose entries changed are noted; the reporter's line names the new path `to`
  // for each.
  note(directory_of(to), to);
  note(directory_of(from), to);
  return Ok();
}

void RenamesToFlush::note(const std::filesystem::path& dir, const std::filesystem::path& shown) {
  // The descriptor stays open until flush, so the flush reaches this directory even if its path
  // names another one meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    // A directory that cannot be opened here can never be flushed, so the failure is reported now.
    if (UnflushedReporter report = g_unflushed.load()) report(shown, errno);
    return;
  }
  // Keyed by device and inode, so several renames into one directory, even under different paths,
  // give one flush.
  if (noted_.insert({st.st_dev, st.st_ino}).second) dirs_.push_back({std::move(fd), shown});
}

void RenamesToFlush::flush() {
  for (const Directory& d : dirs_)
    if (int err = flush_directory(d.fd.get()); err != 0)
      if (UnflushedReporter report = g_unflushed.load()) report(d.shown, err);
  // Cleared so that the destructor's own flush after an explicit flush does nothing.
  dirs_.clear();
  noted_.clear();
}

Status write_file_atomic_with(const std::filesystem::path& path, const FileFiller& fill, mode_t mode) {
  auto place = place_of(path);
  if (!place.ok()) return place.error();
  return write_staged(place->dir.get(), place->name, fill, mode, std::nullopt, path);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  return write_file_atomic_with(path, [content](int fd) { return write_all(fd, content); }, mode);
}

Status write_file_atomic_at(int dir, const std::filesystem::path& name, std::string_view content, mode_t mode) {
  return write_staged(dir, name, [content](int fd) { return write_all(fd, content); }, mode, std::nullopt, name);
}

Status write_file_atomic_at(int dir, const std::filesystem::path& name, const FileFiller& fill, mode_t mode,
                            const std::optional<FileOwner>& owner, const std::filesystem::path& shown) {
  return write_staged(dir, name, fill, mode, owner, shown);
}

Status write_file_exclusive(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto place = place_of(path);
  if (!place.ok()) return place.error();
  // Not released on purpose: after linkat the destructor unlinks only the temporary name, leaving
  // the file under `path`.
  StagedFile staged(place->dir.get(), place->name, [content](int fd) { return write_all(fd, content); }, mode);
  if (staged.error() != 0) return IoError::from_errno(staged.error());
  // linkat never replaces an entry, so anything already at the name makes it fail with EEXIST.
  if (::linkat(place->dir.get(), staged.name(), place->dir.get(), place->name.c_str(), 0) != 0)
    return IoError::from_errno(errno);
  return Ok();  // the staged name goes; the file stays under `path`
}

int read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  return read_opened(fd, cap);
}

Result<std::string> read_file_bytes_at(int dir, const std::filesystem::path& name, std::size_t cap) {
  // O_NOFOLLOW makes a link in the entry's own place fail with ELOOP instead of being read
  // through.
  UniqueFd fd(::openat(dir, name.c_str(), kReadFlags | O_NOFOLLOW));
  return read_opened(fd, cap);
}

Result<std::string> read_capped(int fd, std::size_t cap) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return content;
    // Checked before appending, so content never exceeds cap: with cap 10, 8 bytes held and 4 more
    // read, 12 > 10 fails, while a file of exactly cap bytes is returned whole.
    if (content.size() + static_cast<std::size_t>(n) > cap)
      return IoError(IoErrorKind::InvalidData, "larger than " + std::to_string(cap) + " bytes");
    content.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace orvik
