/*
 * Decides whether a path can be changed only by root or this user by resolving it by hand, name by
 * name, with lstat and readlink, instead of letting the kernel follow it. A stack of names drives
 * the walk: push_names loads a path's names reversed so the first is popped first, and a link's
 * target is pushed on top so its names are walked before the rest of the path. `at` names the
 * directory reached so far and advances only after check_dir accepts the next one.
 */
#include "common/own_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "common/path_text.h"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// InvalidInput with the quoted path first, e.g. "\"/srv\" is owned by another account".
IoError refused(const fs::path& dir, const char* why) {
  return IoError(IoErrorKind::InvalidInput, quoted_form(dir) + why);
}

Status check_dir(const fs::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return refused(dir, " is not a directory");
  // Compared against the effective user id, not the real one.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return refused(dir, " is owned by another account");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(dir, " can be written by other accounts");
  return Ok();
}

// The names of `p` still to walk, pushed so that the first comes off the back first.
void push_names(const fs::path& p, std::vector<std::string>& todo) {
  std::vector<std::string> names;
  // relative_path drops the root, so "/a/b" pushes "b" then "a", leaving "a" at the back.
  for (const fs::path& part : p.relative_path()) names.push_back(part.string());
  todo.insert(todo.end(), names.rbegin(), names.rend());
}

}  // namespace

Status only_ours_can_change(const fs::path& path) {
  if (!path.is_absolute()) return IoError(IoErrorKind::InvalidInput, quoted_form(path) + " is not an absolute path");
  fs::path at = path.root_path();
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(at));
  ORVIK_TRY(check_dir(at, st));
  std::vector<std::string> todo;
  push_names(path, todo);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    // An empty name comes from a trailing separator: "/a/" yields "a" and "".
    if (name.empty() || name == ".") continue;
    if (name == "..") {  // the directory it came from, checked on the way
      // The parent of "/" is "/", so ".." at the root stays there.
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    if (::lstat(next.c_str(), &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(next));
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk, not per link, so chained links share the bound of 40.
      if (++links > kMaxLinks) return IoError::from_errno(ELOOP, "resolve " + quoted_form(path));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      // A result that fills the whole buffer may have been cut, so it is refused as too long.
      if (n < 0 || static_cast<std::size_t>(n) == target.size())
        return IoError::from_errno(n < 0 ? errno : ENAMETOOLONG, "read link " + quoted_form(next));
      target.resize(static_cast<std::size_t>(n));
      const fs::path to(target);
      // A relative target is walked from the directory holding the link, which `at` still names
      // because it was not advanced for the link.
      if (to.is_absolute()) at = to.root_path();
      push_names(to, todo);
      continue;
    }
    ORVIK_TRY(check_dir(next, st));
    at = next;
  }
  return Ok();
}

}  // namespace orvik
