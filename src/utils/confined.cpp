#include "utils/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/path_text.h"
#include "platform/account.h"
#include "platform/probe.h"
#include "utils/file_system.h"

namespace orvik::confined {
namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking: a FIFO opens at once and is then refused; no terminal becomes ours.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

IoError refused(const fs::path& shown, const std::string& what) {
  return IoError(IoErrorKind::InvalidInput, quoted_form(shown) + " " + what);
}
IoError is_link(const fs::path& shown) { return refused(shown, "is a symbolic link; links are not followed here"); }
IoError not_regular(const fs::path& shown) { return refused(shown, "is not a regular file"); }
IoError not_directory(const fs::path& shown) { return refused(shown, "is not a directory"); }

// A file with a second name may be a hard link the account made to a file of root's: whatever is done to it
// would be done to that file. Directories cannot have one; a link itself is never followed.
Status single_name(const struct stat& st, const fs::path& shown) {
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || st.st_nlink <= 1) return Ok();
  return refused(shown, "has " + std::to_string(st.st_nlink) +
                            " hard links; a file with more than one name is not used here");
}

// Why `name` in `dir` could not be opened as expected: a link, the wrong kind of entry, or the system's
// error `err`.
IoError open_failure(int dir, const char* name, int err, bool want_dir, const fs::path& shown) {
  struct stat st {};
  if (err != ENOENT && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return is_link(shown);
    if (want_dir && !S_ISDIR(st.st_mode)) return not_directory(shown);
  }
  IoError e = IoError::from_errno(err, "open " + quoted_form(shown));
  platform::note_probe_failure(e);
  return e;
}

// The names of `rel`; "." parts dropped, ".." and absolute paths refused.
Result<std::vector<std::string>> names_of(const fs::path& base, const fs::path& rel) {
  if (rel.is_absolute()) return refused(base / rel, "is not below " + quoted_form(base));
  std::vector<std::string> names;
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return refused(base / rel, "is not below " + quoted_form(base));
    names.push_back(s);
  }
  return names;
}

// The base is named by this program in a directory only root can write: a link there is ours.
Result<UniqueFd> open_base(const fs::path& base) {
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) return fd;
  const int err = errno;
  return open_failure(AT_FDCWD, base.c_str(), err, true, base);
}

// Walks `names` from the opened directory `from` (shown as `shown`), creating missing directories when
// asked.
Result<UniqueFd> walk(UniqueFd from, fs::path shown, const std::vector<std::string>& names, bool create) {
  for (const std::string& name : names) {
    shown /= name;
    int fd = ::openat(from.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(from.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return IoError::from_errno(errno, "create directory " + quoted_form(shown));
      fd = ::openat(from.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) {
      const int err = errno;
      return open_failure(from.get(), name.c_str(), err, true, shown);
    }
    from = UniqueFd(fd);
  }
  return from;
}

// The opened parent directory of `rel` and the last name of `rel` (empty `rel`: the base's own parent,
// which this program named, and the base's name).
struct Parent {
  UniqueFd dir;
  std::string name;
  fs::path shown;
};

Result<Parent> open_parent(const fs::path& base, const fs::path& rel, bool create = false) {
  auto names = names_of(base, rel);
  if (!names.ok()) return names.error();
  if (names->empty()) {
    fs::path parent = base.parent_path();
    if (parent.empty()) parent = ".";
    const std::string name = base.filename().string();
    if (name.empty() || name == "." || name == "..") return refused(base, "has no name in a parent directory");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      IoError e = IoError::from_errno(errno, "open " + quoted_form(parent));
      platform::note_probe_failure(e);
      return e;
    }
    return Parent{std::move(dir), name, base};
  }
  auto top = open_base(base);
  if (!top.ok()) return top.error();
  const std::string last = names->back();
  names->pop_back();
  fs::path shown = base;
  for (const std::string& n : *names) shown /= n;
  auto dir = walk(std::move(*top), base, *names, create);
  if (!dir.ok()) return dir.error();
  return Parent{std::move(*dir), last, shown / last};
}

// A regular file (or, when `dir_too`, a directory) named `name` in `dir`.
Result<UniqueFd> open_entry(int dir, const std::string& name, const fs::path& shown, bool dir_too) {
  UniqueFd fd(::openat(dir, name.c_str(), kFileFlags));
  if (!fd.valid()) {
    const int err = errno;
    return open_failure(dir, name.c_str(), err, false, shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(shown));
  if (!S_ISREG(st.st_mode) && !(dir_too && S_ISDIR(st.st_mode))) return not_regular(shown);
  ORVIK_TRY(single_name(st, shown));
  return fd;
}

Result<std::optional<platform::account::Ids>> ids_of(Owner owner) {
  if (owner == Owner::Service) return std::optional<platform::account::Ids>();
  return platform::account::component_ids();
}

Status read_exactly(int fd, char* out, std::size_t len, off_t at, const fs::path& shown) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "read " + quoted_form(shown));
    }
    if (n == 0) return IoError(IoErrorKind::InvalidData, quoted_form(shown) + " became shorter while it was read");
    out += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return Ok();
}

IoError too_large(const fs::path& shown, const std::string& what, std::size_t cap) {
  return IoError(IoErrorKind::InvalidData, what + " of " + quoted_form(shown) + " hold more than " +
                                               std::to_string(cap) + " bytes, more than one answer may hold");
}

// Hands the entry `name` in `dir` (anything but a directory to enter: a link changes owner itself) to the
// ids, on a descriptor of what was checked.
Status chown_entry(int dir, const std::string& name, const platform::account::Ids& ids, const fs::path& shown) {
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Ok();
    return IoError::from_errno(errno, "open " + quoted_form(shown));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(shown));
  ORVIK_TRY(single_name(st, shown));
  if (::fchownat(fd.get(), "", ids.uid, ids.gid, AT_EMPTY_PATH) != 0)
    return IoError::from_errno(errno, "chown " + quoted_form(shown));
  return Ok();
}

// Hands `fd` (an opened directory with Reach::Tree: everything below it too) to the ids.
Status chown_fd(int fd, const platform::account::Ids& ids, Reach reach, const fs::path& shown) {
  if (::fchown(fd, ids.uid, ids.gid) != 0) return IoError::from_errno(errno, "chown " + quoted_form(shown));
  if (reach == Reach::Itself) return Ok();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(shown));
  if (!S_ISDIR(st.st_mode)) return Ok();
  TreeVisitor give;
  give.visit = [&ids](const TreeEntry& e) -> Result<Step> {
    if (S_ISDIR(e.st.st_mode)) return Step::Enter;
    ORVIK_TRY(chown_entry(e.dir, e.name, ids, e.shown));
    return Step::Pass;
  };
  give.entered = [&ids](const TreeEntry& e, int sub) -> Status {
    if (::fchown(sub, ids.uid, ids.gid) != 0) return IoError::from_errno(errno, "chown " + quoted_form(e.shown));
    return Ok();
  };
  return walk_tree(fd, shown, give);
}

// Fills a new file: 0 or the errno of the failure.
using Filler = FileFiller;

// A new temporary file in `dir`, filled, given its mode and owner and renamed over `name` (the one commit of
// common/atomic_file.h).
Status write_in(int dir, const std::string& name, const Filler& fill, mode_t mode,
                const std::optional<platform::account::Ids>& ids, const fs::path& shown) {
  std::optional<FileOwner> owner;
  if (ids) owner = FileOwner{ids->uid, ids->gid};
  Status written = write_file_atomic_at(dir, name, fill, mode, owner, shown);
  if (!written.ok())
    return IoError::from_errno(written.error().os_code, "write " + quoted_form(shown));
  return Ok();
}

Filler content_of(std::string_view content) {
  return [content](int fd) { return write_all(fd, content); };
}

// The opened regular file `from`, streamed; `mode` gets its permission bits.
Result<Filler> stream_from(UniqueFd opened, const fs::path& shown, mode_t& mode) {
  auto from = std::make_shared<UniqueFd>(std::move(opened));
  struct stat st {};
  if (::fstat(from->get(), &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(shown));
  if (!S_ISREG(st.st_mode)) return not_regular(shown);
  ORVIK_TRY(single_name(st, shown));
  mode = st.st_mode & 0777;
  return Filler([from](int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(from->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (int err = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))); err != 0) return err;
    }
  });
}

// The program's own file `src`, streamed.
Result<Filler> stream_of(const fs::path& src, mode_t& mode) {
  UniqueFd from(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!from.valid()) return IoError::from_errno(errno, "open " + quoted_form(src));
  return stream_from(std::move(from), src, mode);
}

// Copies the tree below the opened directory `src` into the opened directory `dst` (shown as `shown`).
Status copy_into(int src, const fs::path& src_shown, int dst, const fs::path& shown) {
  // The destination directory of each level the walk stands in, the innermost last.
  std::vector<UniqueFd> into;
  into.emplace_back(::fcntl(dst, F_DUPFD_CLOEXEC, 0));
  if (!into.back().valid()) return IoError::from_errno(errno, "open " + quoted_form(shown));
  fs::path to_shown = shown;
  TreeVisitor copy;
  copy.visit = [&](const TreeEntry& e) -> Result<Step> {
    const int to = into.back().get();
    const char* name = e.name.c_str();
    const fs::path target_shown = to_shown / e.name;
    struct stat there {};
    const bool taken = ::fstatat(to, name, &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISDIR(e.st.st_mode)) {
      // A link in a directory's place goes; a directory there is merged into; anything else is an error.
      if (taken && S_ISLNK(there.st_mode) && ::unlinkat(to, name, 0) != 0)
        return IoError::from_errno(errno, "remove " + quoted_form(target_shown));
      return Step::Enter;
    }
    if (taken && S_ISDIR(there.st_mode)) {
      // A file never replaces a directory (as a file copy would not).
      return IoError::from_errno(EISDIR, "copy to " + quoted_form(target_shown));
    }
    if (S_ISLNK(e.st.st_mode)) {
      std::string link(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(e.dir, name, link.data(), link.size());
      if (n < 0 || static_cast<std::size_t>(n) == link.size())
        return IoError::from_errno(n < 0 ? errno : ENAMETOOLONG, "read link " + quoted_form(e.shown));
      link.resize(static_cast<std::size_t>(n));
      if (taken && ::unlinkat(to, name, 0) != 0)
        return IoError::from_errno(errno, "remove " + quoted_form(target_shown));
      if (::symlinkat(link.c_str(), to, name) != 0)
        return IoError::from_errno(errno, "link " + quoted_form(target_shown));
      return Step::Pass;
    }
    UniqueFd file(::openat(e.dir, name, kFileFlags));
    if (!file.valid()) {
      const int err = errno;
      return open_failure(e.dir, name, err, false, e.shown);
    }
    mode_t mode = 0;
    auto stream = stream_from(std::move(file), e.shown, mode);
    if (!stream.ok()) return stream.error();
    ORVIK_TRY(write_in(to, e.name, *stream, mode, std::nullopt, target_shown));
    return Step::Pass;
  };
  copy.entered = [&](const TreeEntry& e, int) -> Status {
    auto sub = walk(UniqueFd(::fcntl(into.back().get(), F_DUPFD_CLOEXEC, 0)), to_shown, {e.name}, true);
    if (!sub.ok()) return sub.error();
    into.push_back(std::move(*sub));
    to_shown /= e.name;
    return Ok();
  };
  copy.left = [&](const TreeEntry&) -> Status {
    into.pop_back();
    to_shown = to_shown.parent_path();
    return Ok();
  };
  return walk_tree(src, src_shown, copy);
}

}  // namespace

Result<UniqueFd> open_dir(const fs::path& base, const fs::path& rel, bool create) {
  auto names = names_of(base, rel);
  if (!names.ok()) return names.error();
  auto top = open_base(base);
  if (!top.ok()) return top.error();
  return walk(std::move(*top), base, *names, create);
}

Status make_dirs(const fs::path& base, const fs::path& rel) {
  auto dir = open_dir(base, rel, true);
  if (!dir.ok()) return dir.error();
  return Ok();
}

Result<UniqueFd> open_file(const fs::path& base, const fs::path& rel) {
  auto parent = open_parent(base, rel);
  if (!parent.ok()) return parent.error();
  return open_entry(parent->dir.get(), parent->name, parent->shown, false);
}

Result<std::string> read_file(const fs::path& base, const fs::path& rel, std::size_t cap) {
  auto fd = open_file(base, rel);
  if (!fd.ok()) return fd.error();
  return read_capped(fd->get(), cap);
}

Result<std::string> last_lines(const UniqueFd& file, const fs::path& shown, std::uint64_t lines, std::size_t cap) {
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(shown));
  if (!S_ISREG(st.st_mode)) return not_regular(shown);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (lines == 0 && size > cap) return too_large(shown, "all lines", cap);

  // Where the answer begins, found by counting line feeds back from the end: a final line feed ends the
  // last line and opens none, so it is not counted. With fewer than `lines` feeds before it, the file has
  // no more lines than asked for and comes back unchanged.
  std::size_t start = 0;
  bool cut = false;
  if (lines > 0 && size > 0) {
    char last = 0;
    ORVIK_TRY(read_exactly(fd, &last, 1, static_cast<off_t>(size - 1), shown));
    std::size_t pos = last == '\n' ? size - 1 : size;
    std::uint64_t found = 0;
    std::vector<char> buf(std::min<std::size_t>(65536, std::max<std::size_t>(pos, 1)));
    while (pos > 0 && !cut) {
      const std::size_t len = std::min(buf.size(), pos);
      pos -= len;
      ORVIK_TRY(read_exactly(fd, buf.data(), len, static_cast<off_t>(pos), shown));
      for (std::size_t i = len; i-- > 0;) {
        if (buf[i] == '\n' && ++found == lines) {
          start = pos + i + 1;
          cut = true;
          break;
        }
      }
      if (!cut && size - pos > cap) return too_large(shown, "the last " + std::to_string(lines) + " lines", cap);
    }
  }
  const std::size_t length = size - start;
  if (length > cap) return too_large(shown, "the last " + std::to_string(lines) + " lines", cap);
  std::string text(length, '\0');
  ORVIK_TRY(read_exactly(fd, text.data(), length, static_cast<off_t>(start), shown));
  if (!cut) return text;
  // Cut lines come back joined by bare line feeds: a carriage return that ends a line goes.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

Result<std::string> read_last_lines(const fs::path& base, const fs::path& rel, std::uint64_t lines, std::size_t cap) {
  auto fd = open_file(base, rel);
  if (!fd.ok()) return file_system::checked_text(base / rel, fd.error());
  return file_system::checked_text(base / rel, last_lines(*fd, base / rel, lines, cap));
}

Result<std::string> read_text(const fs::path& base, const fs::path& rel, std::size_t cap) {
  return file_system::checked_text(base / rel, read_file(base, rel, cap));
}

Status write_file(const fs::path& base, const fs::path& rel, std::string_view content, mode_t mode, Owner owner) {
  auto ids = ids_of(owner);
  if (!ids.ok()) return ids.error();
  auto parent = open_parent(base, rel);
  if (!parent.ok()) return parent.error();
  return write_in(parent->dir.get(), parent->name, content_of(content), mode, *ids, parent->shown);
}

Status copy_file(const fs::path& src, const fs::path& base, const fs::path& rel) {
  mode_t mode = 0;
  auto stream = stream_of(src, mode);
  if (!stream.ok()) return stream.error();
  auto parent = open_parent(base, rel);
  if (!parent.ok()) return parent.error();
  return write_in(parent->dir.get(), parent->name, *stream, mode, std::nullopt, parent->shown);
}

Status remove_file(const fs::path& base, const fs::path& rel) {
  auto parent = open_parent(base, rel);
  if (!parent.ok()) {
    if (parent.error().os_code == ENOENT) return Ok();  // no directory, no file
    return parent.error();
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  return IoError::from_errno(errno, "remove " + quoted_form(parent->shown));
}

Status remove_tree(const fs::path& base, const fs::path& rel) {
  auto parent = open_parent(base, rel);
  if (!parent.ok()) {
    // A missing parent holds nothing to remove.
    if (parent.error().os_code == ENOENT) return Ok();
    return parent.error();
  }
  return remove_at(parent->dir.get(), parent->name, parent->shown);
}

Status give_to(Owner owner, const fs::path& base, const fs::path& rel, Reach reach, mode_t mode) {
  auto ids = ids_of(owner);
  if (!ids.ok()) return ids.error();
  auto names = names_of(base, rel);
  if (!names.ok()) return names.error();
  Result<UniqueFd> fd = IoError();
  if (names->empty()) {
    fd = open_base(base);
  } else {
    auto parent = open_parent(base, rel);
    if (!parent.ok()) return parent.error();
    fd = open_entry(parent->dir.get(), parent->name, parent->shown, true);
  }
  if (!fd.ok()) return fd.error();
  if (*ids) ORVIK_TRY(chown_fd(fd->get(), **ids, reach, base / rel));
  if (mode != 0 && ::fchmod(fd->get(), mode) != 0) return IoError::from_errno(errno, "chmod " + quoted_form(base / rel));
  return Ok();
}

Status copy_tree(const fs::path& src, const fs::path& base, const fs::path& rel) {
  // The source is named by this program: its own top is followed, nothing below it.
  UniqueFd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid()) return IoError::from_errno(errno, "open " + quoted_form(src));
  auto dst = open_dir(base, rel, true);
  if (!dst.ok()) return dst.error();
  return copy_into(from.get(), src, dst->get(), base / rel);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// One directory the walk stands in.
struct Level {
  DirStream stream;
  std::string name;  // in the level above
  struct stat st {};
};

// A stream over the opened directory `fd`, which it owns from now on.
Result<DirStream> stream_over(UniqueFd fd, const fs::path& shown) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return IoError::from_errno(errno, "list " + quoted_form(shown));
  fd.release();
  return DirStream(d);
}

IoError too_deep(const fs::path& shown, const fs::path& top) {
  return refused(shown, "lies more than " + std::to_string(kMaxTreeDepth) + " directories below " + quoted_form(top) +
                            "; deeper trees are not walked");
}

}  // namespace

Status walk_tree(int top, const fs::path& top_shown, const TreeVisitor& visitor) {
  UniqueFd copy(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return IoError::from_errno(errno, "list " + quoted_form(top_shown));
  auto first = stream_over(std::move(copy), top_shown);
  if (!first.ok()) return first.error();
  // A duplicate shares the offset of `top`: start from the beginning whatever was read through it before.
  ::rewinddir(first->get());
  std::vector<Level> levels;
  levels.push_back(Level{std::move(*first), {}, {}});
  // The path of the innermost level, for errors: one path for the whole walk, never one per level.
  fs::path shown = top_shown;
  while (!levels.empty()) {
    DIR* stream = levels.back().stream.get();
    const int dir = ::dirfd(stream);
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (d == nullptr) {
      if (errno != 0) return IoError::from_errno(errno, "list " + quoted_form(shown));
      Level done = std::move(levels.back());
      levels.pop_back();
      done.stream.reset();
      if (levels.empty()) break;
      if (visitor.left) {
        const TreeEntry e{::dirfd(levels.back().stream.get()), done.name, done.st, shown, levels.size()};
        ORVIK_TRY(visitor.left(e));
      }
      shown = shown.parent_path();
      continue;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::size_t depth = levels.size();
    fs::path entry_shown = shown / name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return IoError::from_errno(errno, "stat " + quoted_form(entry_shown));
    }
    for (bool again = true; again;) {
      again = false;
      const TreeEntry e{dir, name, st, entry_shown, depth};
      auto step = visitor.visit(e);
      if (!step.ok()) return step.error();
      if (*step == Step::Pass || !S_ISDIR(st.st_mode)) break;
      if (e.too_deep()) return too_deep(entry_shown, top_shown);
      UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
      if (!sub.valid()) {
        const int err = errno;
        if (err == ENOENT) break;
        // Replaced by something else since it was met: met again as it is now, never followed.
        if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
          again = true;
          continue;
        }
        return IoError::from_errno(err, "open " + quoted_form(entry_shown));
      }
      if (visitor.entered) ORVIK_TRY(visitor.entered(e, sub.get()));
      auto opened = stream_over(std::move(sub), entry_shown);
      if (!opened.ok()) return opened.error();
      levels.push_back(Level{std::move(*opened), name, st});
      shown = std::move(entry_shown);
    }
  }
  return Ok();
}

namespace {

// The errors that mean the entry changed under the removal, not that it cannot be removed.
bool changed_under(int err) {
  return err == ENOENT || err == ENOTEMPTY || err == EEXIST || err == ENOTDIR || err == EISDIR;
}

// One pass over the tree below the opened directory `top`: files and links unlinked, each directory removed
// after its entries. A directory the walk does not enter is moved up under `top` (a fresh name there), so the
// next pass starts on it from the top. Whatever changed under the pass is left for the next; `progress` says
// whether anything was removed or moved.
Status removal_pass(int top, const fs::path& shown, std::uint64_t& fresh, bool& progress) {
  const auto outcome = [&progress](int rc, const fs::path& at, const char* what) -> Status {
    if (rc == 0) {
      progress = true;
      return Ok();
    }
    if (changed_under(errno)) return Ok();
    return IoError::from_errno(errno, std::string(what) + " " + quoted_form(at));
  };
  TreeVisitor remove;
  remove.visit = [&](const TreeEntry& e) -> Result<Step> {
    if (!S_ISDIR(e.st.st_mode)) {
      ORVIK_TRY(outcome(::unlinkat(e.dir, e.name.c_str(), 0), e.shown, "remove"));
      return Step::Pass;
    }
    if (!e.too_deep()) return Step::Enter;
    // Never deeper than the walk goes: the rest of the chain starts again at the top.
    for (;;) {
      const std::string up = ".deep-" + std::to_string(fresh++);
      const int rc = ::renameat2(e.dir, e.name.c_str(), top, up.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EEXIST) continue;
      ORVIK_TRY(outcome(rc, e.shown, "move up"));
      return Step::Pass;
    }
  };
  remove.left = [&](const TreeEntry& e) -> Status {
    return outcome(::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR), e.shown, "remove");
  };
  return walk_tree(top, shown, remove);
}

}  // namespace

Status remove_at(int dir, const std::string& name, const fs::path& shown) {
  for (;;) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ok();
      return IoError::from_errno(errno, "stat " + quoted_form(shown));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
      // A directory put in its place meanwhile: removed as it is now.
      if (errno == EISDIR) continue;
      return IoError::from_errno(errno, "remove " + quoted_form(shown));
    }
    UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
    if (!sub.valid()) {
      // Gone, or replaced by something else since: removed as it is now, never followed.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return IoError::from_errno(errno, "open " + quoted_form(shown));
    }
    struct stat opened {};
    if (::fstat(sub.get(), &opened) != 0) return IoError::from_errno(errno, "stat " + quoted_form(shown));
    // Pass after pass while the tree still changes: a pass ends with what it moved up, or what was renamed or
    // made under it, still there. A pass that changes nothing and leaves the directory full ends the removal.
    std::uint64_t fresh = 0;
    for (bool progress = true; progress;) {
      progress = false;
      ORVIK_TRY(removal_pass(sub.get(), shown, fresh, progress));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
      const int err = errno;
      if (!changed_under(err)) return IoError::from_errno(err, "remove " + quoted_form(shown));
      // Something else stands at the name now: looked at again as it is.
      struct stat now {};
      if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != opened.st_dev ||
          now.st_ino != opened.st_ino)
        break;
      if (!progress) return IoError::from_errno(err, "remove " + quoted_form(shown));
    }
  }
}

}  // namespace orvik::confined
