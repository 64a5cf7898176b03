/*
 * Small file operations used across the service: existence checks, UTF-8 text reads, creating
 * directories and files, backing up or purging a directory, sweeping temporary leftovers, flushing
 * trees to disk, copying trees and taking last lines of text. Tree work goes through confined's
 * descriptor walk and removal, not through paths. backup_or_purge_dir runs aside_path, then
 * move_aside, and for a purge removes the renamed tree. flush_new_tree counts entries with a walk
 * it stops early, then chooses flush_tree or flush_file_system_of.
 */
#include "utils/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "utils/confined.h"

namespace orvik::file_system {
namespace fs = std::filesystem;

namespace {

// Whether the path exists (symbolic links followed); only "no such entry" counts as missing.
Result<bool> path_exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // Any other failure, a permission error say, is returned rather than read as missing.
  if (errno == ENOENT) return false;
  return IoError::last_os_error();
}

// Whether anything, a dangling link included, already holds this name.
Result<bool> name_taken(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  // Unlike path_exists, a link whose target is gone counts as taken, so aside_path never picks a
  // name a link holds.
  if (errno == ENOENT) return false;
  return IoError::last_os_error();
}

// Keeps the kind and code of the error code and puts `text` before its message, as in "rename
// <dir> to <aside>: <cause>".
IoError wrapped(const std::error_code& ec, const std::string& text) {
  IoError e = IoError::from_error_code(ec);
  e.message = text + ": " + e.message;
  return e;
}

// Splits into parent and last component the way the path's components read: trailing separators and
// "." components do not count, a root has no parent.
struct Split {
  bool has_parent = false;
  fs::path parent;
  std::string name;  // empty when the last component is not a name
};

// "a//b/./" gives parent "a" and name "b", "./x" parent "." and name "x", "x" the empty parent and
// name "x", "/x" parent "/".
Split split_last(const fs::path& dir) {
  const std::string& s = dir.native();
  bool absolute = !s.empty() && s.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // A leading "." of a relative path is kept, so "." alone is told apart from "" below; every
    // other "." and each empty part, from "//" or a trailing "/", is dropped.
    if (!part.empty() && (part != "." || (parts.empty() && !absolute && i == 0))) parts.push_back(part);
    i = j + 1;
  }
  Split out;
  if (parts.empty()) return out;  // "/", "" and the like
  if (parts.size() == 1 && parts[0] == ".") {
    out.has_parent = true;  // "." has the empty parent but no name
    return out;
  }
  out.has_parent = true;
  std::string parent = absolute ? "/" : "";
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (k > 0) parent += "/";
    parent += parts[k];
  }
  out.parent = parent;
  const std::string& last = parts.back();
  // A last ".." keeps the parent but leaves the name empty: "a/.." gives parent "a" and no name.
  if (last != ".." && last != ".") out.name = last;
  return out;
}

}  // namespace

// YYYYMMDDhhmmss of the time in UTC; a time before 1970 counts as 1970-01-01 00:00:00.
std::string backup_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds since the epoch; a negative count becomes 0. Example: 90061 seconds is one day
  // plus 1 h 1 min 1 s, "19700102010101".
  auto secs = duration_cast<seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  sys_seconds t{seconds(secs)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Status exists_or_err(const fs::path& path) { return exists_or_err(path, path); }

// Only a missing path is NotFound naming `shown`; any other stat failure comes back as the
// system's error.
Status exists_or_err(const fs::path& path, const fs::path& shown) {
  auto exists = path_exists(path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return IoError(IoErrorKind::NotFound, "Asset not found at location " + plain_form(shown));
  return Ok();
}

Result<std::string> checked_text(const fs::path& path, Result<std::string> bytes) {
  // A failed read and text that is not UTF-8 log the same line naming `path`; valid bytes pass
  // through unchanged.
  auto fail = [&](IoError e) -> Result<std::string> {
    log::error(kTarget, "Error reading file {}", quoted_form(path));
    return e;
  };
  if (!bytes.ok()) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return bytes;
}

Result<std::string> read_file_or_err(const fs::path& path) { return checked_text(path, read_file_bytes(path)); }

Status try_create_or_err(const fs::path& dir) {
  // Only a missing path reaches create_directories; a failure is logged and returned with the
  // system's error code.
  auto exists = path_exists(dir);
  if (!exists.ok()) return exists.error();
  if (*exists) return Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::error(kTarget, "error creating dir {}", quoted_form(dir));
    return IoError::from_error_code(ec);
  }
  return Ok();
}

// An existing path, links followed, is opened read-only with created false; a missing one is made
// by fopen "w" and marked created. The "e" opens it close-on-exec, and the shared_ptr closes it
// with fclose.
Result<OpenFile> try_create_file_or_err(const fs::path& path) {
  auto exists = path_exists(path);
  if (!exists.ok()) return exists.error();
  if (*exists) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return IoError::last_os_error();
    return OpenFile{std::shared_ptr<std::FILE>(f, &std::fclose), false};
  }
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) {
    IoError e = IoError::last_os_error();
    log::error(kTarget, "error creating file {}", quoted_form(path));
    return e;
  }
  return OpenFile{std::shared_ptr<std::FILE>(f, &std::fclose), true};
}

Status remove_tree_or_err(const fs::path& dir) {
  Status removed = confined::remove_tree(dir);
  if (removed.ok()) return Ok();
  IoError e = removed.error();
  e.message = "remove_dir_all " + quoted_form(dir) + ": " + e.message;
  return e;
}

// A purge asks for a new temporary sibling; a backup tries "<name>.bak.<stamp>", then appends
// ".1", ".2" and so on until lstat finds nothing there: "/srv/app/" gives "/srv/app.bak.<stamp>",
// then "/srv/app.bak.<stamp>.1".
Result<fs::path> aside_path(const fs::path& dir, bool purge) {
  Split split = split_last(dir);
  // "/" and "" have no parent; "." and "a/.." have a parent but no name and fail the next check,
  // as a name that is not UTF-8 does.
  if (!split.has_parent)
    return IoError(IoErrorKind::InvalidInput, "no parent directory for " + quoted_form(dir));
  if (split.name.empty() || !is_valid_utf8(split.name))
    return IoError(IoErrorKind::InvalidInput, "invalid directory name " + quoted_form(dir));
  if (purge) return temp_sibling(split.parent / split.name, TempSibling::Removed, temp_sibling_part());

  const std::string base = split.name + ".bak." + backup_stamp(std::chrono::system_clock::now());
  fs::path candidate = split.parent / base;
  for (unsigned long long k = 1;; ++k) {
    auto taken = name_taken(candidate);
    if (!taken.ok()) return taken.error();
    if (!*taken) return candidate;
    candidate = split.parent / (base + "." + std::to_string(k));
  }
}

Status move_aside(const fs::path& dir, const fs::path& aside, bool purge) {
  if (purge) {
    log::info(kTarget, "purging {}", quoted_form(dir));
  } else {
    log::info(kTarget, "backing up {} to {}", quoted_form(dir), quoted_form(aside));
  }
  // Never over what holds the name meanwhile: an empty directory there would be replaced without a word.
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  // Taken from errno right after the rename. A purge reports the failure as a removal, since to
  // its caller the directory was to be removed.
  const std::error_code ec(errno, std::generic_category());
  if (purge) return wrapped(ec, "remove_dir_all " + quoted_form(dir));
  return wrapped(ec, "rename " + quoted_form(dir) + " to " + quoted_form(aside));
}

// A missing directory, links followed, is no error. For a purge the removal runs on the aside
// path, since `dir` no longer holds the tree after the rename.
Status backup_or_purge_dir(const fs::path& dir, bool purge) {
  auto exists = path_exists(dir);
  if (!exists.ok()) return exists.error();
  if (!*exists) return Ok();
  auto aside = aside_path(dir, purge);
  if (!aside.ok()) return aside.error();
  ORVIK_TRY(move_aside(dir, *aside, purge));
  if (!purge) return Ok();
  Status removed = confined::remove_tree(*aside);
  if (removed.ok()) return Ok();
  IoError e = removed.error();
  e.message = "remove_dir_all " + quoted_form(dir) + ": " + e.message + "; what is left of it stays as " +
              quoted_form(*aside) + " until the next start of the service removes it";
  return e;
}

namespace {

// A place whose temporary siblings stay: its directory (by device and inode, however a path reaches it) and
// its name there.
struct KeptPlace {
  // Device and inode of the place's parent directory, compared with those of the directory a walk
  // entry was listed in.
  dev_t dev;
  ino_t ino;
  std::string name;
  fs::path shown;
};

std::vector<KeptPlace> kept_places(const std::vector<fs::path>& keep) {
  std::vector<KeptPlace> out;
  for (const fs::path& place : keep) {
    struct stat st {};
    // A place with no parent, such as "x", is looked up in the current directory.
    const fs::path dir = place.parent_path().empty() ? fs::path(".") : place.parent_path();
    // A directory that is not there holds nothing to keep.
    if (::stat(dir.c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino, place.filename().native(), place});
  }
  return out;
}

// The kept place the entry is a temporary sibling of, or null.
const KeptPlace* kept_for(const std::vector<KeptPlace>& kept, const confined::TreeEntry& e) {
  struct stat dir {};
  // An fstat failure counts as no match, so such an entry is handled as any other leftover.
  if (kept.empty() || ::fstat(e.dir, &dir) != 0) return nullptr;
  for (const KeptPlace& k : kept)
    if (k.dev == dir.st_dev && k.ino == dir.st_ino && is_temp_sibling_of(e.name, fs::path(k.name))) return &k;
  return nullptr;
}

}  // namespace

// Order of the visitor: a temporary sibling of a kept place is passed; any other temporary sibling
// is removed whole, a failed removal only logged so the sweep goes on; other non-directories are
// passed; a directory is entered unless too deep.
int remove_temporary_leftovers(const fs::path& root, const std::vector<fs::path>& keep) {
  int removed = 0;
  const std::vector<KeptPlace> kept = kept_places(keep);
  confined::TreeVisitor sweep;
  sweep.visit = [&removed, &kept](const confined::TreeEntry& e) -> Result<confined::Step> {
    if (const KeptPlace* k = is_temp_sibling_name(e.name) ? kept_for(kept, e) : nullptr) {
      log::info(kTarget, "keeping {}: an unfinished change of {} may need it", quoted_form(e.shown),
                quoted_form(k->shown));
      return confined::Step::Pass;
    }
    if (is_temp_sibling_name(e.name)) {
      // A leftover goes whole, relative to the directory that listed it: swapping a directory on the way
      // for a link never leads the removal elsewhere.
      if (Status rm = confined::remove_at(e.dir, e.name, e.shown); !rm.ok()) {
        log::warn(kTarget, "cannot remove leftover {}: {}", quoted_form(e.shown), rm.error().debug());
      } else {
        log::info(kTarget, "removed leftover {} of an interrupted run", quoted_form(e.shown));
        ++removed;
      }
      return confined::Step::Pass;
    }
    if (!S_ISDIR(e.st.st_mode)) return confined::Step::Pass;
    if (e.too_deep()) {
      // One tree too deep to walk keeps nothing else from being cleaned up.
      log::warn(kTarget, "not looking for leftovers below {}: more than {} directories deep", quoted_form(e.shown),
                confined::kMaxTreeDepth);
      return confined::Step::Pass;
    }
    return confined::Step::Enter;
  };
  for (const char* top : {"tmp", "assets", "runtime"}) {
    // The three tops are this program's own, named by it.
    UniqueFd dir(::open((root / top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Status walked = dir.valid() ? confined::walk_tree(dir.get(), root / top, sweep)
                                : Status(IoError::from_errno(errno, "open " + quoted_form(root / top)));
    // A missing top (ENOENT) is passed silently; any other failure of the open or the walk is
    // logged and the next top is still swept.
    if (!walked.ok() && walked.error().os_code != ENOENT)
      log::warn(kTarget, "cannot look for leftovers below {}: {}", quoted_form(root / top), walked.error().debug());
  }
  return removed;
}

Status flush_tree(const fs::path& path) {
  const auto failed = [](const fs::path& shown) { return IoError::from_errno(errno, "cannot flush " + quoted_form(shown)); };
  // Opened without following a link and non-blocking, so a link at `path` fails the open and a
  // FIFO does not hang it; a missing path is no error.
  UniqueFd top(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!top.valid()) return errno == ENOENT ? Ok() : Status(failed(path));
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return failed(path);
  // Counts the top and each file or directory fsynced: a top with two files and a subdirectory
  // holding one file gives 1 + 2 + 1 + 1 = 5.
  std::size_t files = 1;
  if (S_ISDIR(st.st_mode)) {
    confined::TreeVisitor flush;
    flush.visit = [&](const confined::TreeEntry& e) -> Result<confined::Step> {
      if (S_ISDIR(e.st.st_mode)) return confined::Step::Enter;
      if (!S_ISREG(e.st.st_mode)) return confined::Step::Pass;
      UniqueFd file(::openat(e.dir, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // A file removed since it was listed is skipped.
      if (!file.valid() && errno == ENOENT) return confined::Step::Pass;
      if (!file.valid() || ::fsync(file.get()) != 0) return failed(e.shown);
      ++files;
      return confined::Step::Pass;
    };
    // Each directory entered is fsynced on the descriptor the walk opened, so the names in it
    // reach the disk.
    flush.entered = [&](const confined::TreeEntry& e, int fd) -> Status {
      ++files;
      return ::fsync(fd) == 0 ? Ok() : Status(failed(e.shown));
    };
    ORVIK_TRY(confined::walk_tree(top.get(), path, flush));
  }
  if (::fsync(top.get()) != 0) return failed(path);
  log::debug(kTarget, "flushed {} one by one: {} files and directories", quoted_form(path), files);
  return Ok();
}

Status flush_file_system_of(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link at `dir` fails the open; one syncfs flushes all pending writes of the file system
  // holding it.
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return IoError::from_errno(errno, "cannot flush " + quoted_form(dir));
  log::debug(kTarget, "flushed {} with its whole file system", quoted_form(dir));
  return Ok();
}

Status flush_new_tree(const fs::path& dir) {
  UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return IoError::from_errno(errno, "cannot flush " + quoted_form(dir));
  // Counted only until the tree is known to be large.
  std::size_t entries = 0;
  confined::TreeVisitor count;
  count.visit = [&](const confined::TreeEntry& e) -> Result<confined::Step> {
    // Returning an error stops the walk at the 101st entry, so a large tree is never walked whole
    // just to be counted.
    if (++entries > kFewEntries) return IoError(IoErrorKind::Other, "counted enough");
    return S_ISDIR(e.st.st_mode) ? confined::Step::Enter : confined::Step::Pass;
  };
  Status walked = confined::walk_tree(top.get(), dir, count);
  // 100 entries flush through flush_tree, 101 through flush_file_system_of, the walk's stop error
  // then dropped.
  if (entries > kFewEntries) return flush_file_system_of(dir);
  // Below the limit, any walk failure, a listing error or a directory too deep, is returned before
  // flushing.
  ORVIK_TRY(walked);
  return flush_tree(dir);
}

Status copy_recursively(const fs::path& src, const fs::path& dst) {
  // "out/app/" normalizes to a path with an empty filename and becomes "out/app"; its parent "out"
  // is made by path and becomes the base copy_tree writes below. A single component such as "app"
  // uses "." as base.
  fs::path to = dst.lexically_normal();
  if (to.filename().empty()) to = to.parent_path();
  fs::path parent = to.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return IoError::from_error_code(ec);
  return confined::copy_tree(src, parent, to.filename());
}

std::string last_n_lines(const std::string& text, unsigned long long n) {
  if (n == 0) return text;
  // Start offset of every line; a final line feed does not open an empty line.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  // When n covers every line the text comes back as it is, carriage returns included.
  if (n >= starts.size()) return text;

  const bool ends_with_lf = !text.empty() && text.back() == '\n';
  std::string out;
  // Joins the last n lines with line feeds, dropping a carriage return before each line feed, then
  // puts back a final line feed. Example: "a\nb\r\nc\n" with n = 2 has starts 0, 2, 5 and gives
  // "b\nc\n"; "a\nb" with n = 1 gives "b".
  for (size_t k = starts.size() - static_cast<size_t>(n); k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t nl = text.find('\n', begin);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (nl != std::string::npos && end > begin && text[end - 1] == '\r') --end;
    if (k != starts.size() - static_cast<size_t>(n)) out += '\n';
    out.append(text, begin, end - begin);
  }
  if (ends_with_lf) out += '\n';
  return out;
}

}  // namespace orvik::file_system
