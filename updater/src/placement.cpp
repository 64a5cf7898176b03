#include "placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "selfupdate/error_form.h"
#include "selfupdate/replace_file.h"

namespace orvik::updater {
namespace fs = std::filesystem;

namespace {

enum class Kind { Missing, File, Directory, Link, Special };

Result<Kind> kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return IoError::from_errno(errno, "cannot read " + quoted_form(path));
  }
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return Kind::Special;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::File: return "file";
    case Kind::Directory: return "directory";
    case Kind::Link: return "link";
    default: return "special file";
  }
}

IoError clash(bool bundle_directory, const fs::path& relative, const fs::path& target, Kind there) {
  return IoError(IoErrorKind::InvalidData, std::string("cannot place the bundle's ") +
                                               (bundle_directory ? "directory " : "file ") + plain_form(relative) +
                                               ": " + quoted_form(target) + " is a " + kind_name(there));
}

IoError errno_error(const std::string& what, const fs::path& path) {
  return IoError::from_errno(errno, what + " " + quoted_form(path));
}

// A step's failed rename, worded as the step. The renames into the installation are flushed (rename_and_flush,
// RenamesToFlush): what the journal records next (its commit, or its removal after an undo) must never be on
// disk before them.
Status renamed(const Status& rename, const std::string& what, const fs::path& target) {
  if (rename.ok()) return Ok();
  return IoError::from_errno(rename.error().os_code, what + " " + quoted_form(target));
}

Result<std::vector<std::string>> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return IoError::from_error_code(ec);
  std::sort(names.begin(), names.end());
  return names;
}

Status plan_directory(const fs::path& payload_root, const fs::path& install, const fs::path& relative,
                      PathTree::Id dir, Plan& out) {
  auto names = sorted_names(payload_root / relative);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const fs::path entry = relative / name;
    const PathTree::Id id = out.paths.child(dir, name);
    auto source = kind_of(payload_root / entry);
    if (!source.ok()) return source.error();
    // Unpacking makes nothing else; a payload that changed under us is no payload to place.
    if (*source == Kind::Missing || *source == Kind::Special)
      return IoError(IoErrorKind::InvalidData, quoted_form(payload_root / entry) + " is neither a file, a link nor a directory");
    const bool directory = *source == Kind::Directory;
    auto there = kind_of(install / entry);
    if (!there.ok()) return there.error();
    if (*there == Kind::Missing) {
      out.placements.push_back({id, false});
    } else if (directory && *there == Kind::Directory) {
      ORVIK_TRY(plan_directory(payload_root, install, entry, id, out));
    } else if (!directory && *there == Kind::File) {
      out.placements.push_back({id, true});
    } else {
      return clash(directory, entry, install / entry, *there);
    }
  }
  return Ok();
}

// The siblings of the journal's target number `number`: named by the journal's part and that number, never by
// the target's name, so they fit beside a name as long as the file system takes.
struct Siblings {
  fs::path target, staged, kept, added;
};

Siblings siblings_of(const fs::path& install, const fs::path& relative, const std::string& part, size_t number) {
  const fs::path target = install / relative;
  return {target, numbered_sibling(target, TempSibling::Staged, part, number),
          numbered_sibling(target, TempSibling::Kept, part, number),
          numbered_sibling(target, TempSibling::Added, part, number)};
}

// The siblings as an earlier updater named them: the target's name with the mark and the part appended. Its
// journal has the same form, and the run after one it left unfinished may be this updater (the bundle's
// updater is placed with the rest), so what is finished is looked for under these names too.
Siblings earlier_siblings_of(const fs::path& install, const fs::path& relative, const std::string& part) {
  const fs::path target = install / relative;
  return {target, temp_sibling(target, TempSibling::Staged, part), temp_sibling(target, TempSibling::Kept, part),
          temp_sibling(target, TempSibling::Added, part)};
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status remove_present(const fs::path& path) {
  // A name longer than the file system takes names nothing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENAMETOOLONG)) return Ok();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return IoError::from_errno(ec.value(), "cannot remove " + quoted_form(path));
  return Ok();
}

// A directory copied whole to `copy`, which must not exist yet.
Status copy_tree(const fs::path& source, const fs::path& copy) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return errno_error("cannot read", source);
  if (::mkdir(copy.c_str(), 0700) != 0) return errno_error("cannot create", copy);
  auto names = sorted_names(source);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    auto kind = kind_of(source / name);
    if (!kind.ok()) return kind.error();
    if (*kind == Kind::Directory) {
      ORVIK_TRY(copy_tree(source / name, copy / name));
    } else {
      ORVIK_TRY(selfupdate::copy_to_new(source / name, copy / name));
    }
  }
  if (::chmod(copy.c_str(), st.st_mode & 0777) != 0) return errno_error("cannot set the mode of", copy);
  return Ok();
}

// The journal: "placing" or "committed", the part, then each target, every field ended by a NUL byte (the
// one byte no path holds).
constexpr std::string_view kPlacing = "placing";
constexpr std::string_view kCommitted = "committed";

// The journal's bytes, streamed to `fd` through a fixed buffer: 0 or the errno of a write.
int write_encoded(int fd, const Journal& journal) {
  std::string buf;
  const auto field = [&](std::string_view text) {
    buf.append(text).push_back('\0');
    if (buf.size() < (std::size_t{1} << 16)) return 0;
    const int err = write_all(fd, buf);
    buf.clear();
    return err;
  };
  int err = field(journal.committed ? kCommitted : kPlacing);
  if (err == 0) err = field(journal.part);
  for (size_t i = 0; err == 0 && i < journal.targets.size(); ++i)
    err = field(journal.paths.path(journal.targets[i]).native());
  return err != 0 ? err : write_all(fd, buf);
}

std::uint64_t encoded_size(const Journal& journal) {
  std::uint64_t size = (journal.committed ? kCommitted : kPlacing).size() + 1 + journal.part.size() + 1;
  for (PathTree::Id target : journal.targets) size += journal.paths.path(target).native().size() + 1;
  return size;
}

// A target the journal may name: relative, plain names only.
bool plain_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return false;
  for (const fs::path& part : path)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// The NUL-ended fields of an open journal (shown as `shown`), one at a time through a fixed buffer, at most
// `cap` bytes in all.
class FieldReader {
 public:
  FieldReader(int fd, std::size_t cap, const fs::path& shown) : fd_(fd), left_(cap), cap_(cap), shown_(shown) {}

  IoError damaged(const std::string& why) const {
    return IoError(IoErrorKind::InvalidData, "update journal " + quoted_form(shown_) + ": " + why);
  }

  // The next field, none at the end. A read error (more bytes than the cap too) names the journal; a field
  // longer than a path or an unended last one is damaged().
  Result<std::optional<std::string>> next() {
    std::string field;
    for (;;) {
      const void* nul = ::memchr(buf_.data() + pos_, '\0', len_ - pos_);
      const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buf_.data()) : len_;
      field.append(buf_.data() + pos_, end - pos_);
      if (field.size() > PATH_MAX) return damaged("a field is longer than " + std::to_string(PATH_MAX) + " bytes");
      if (end < len_) {
        pos_ = end + 1;
        return std::optional<std::string>(std::move(field));
      }
      pos_ = len_ = 0;
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unread(IoError::from_errno(errno));
      if (n == 0) {
        if (!field.empty()) return damaged("its last field is not ended");
        return std::optional<std::string>();
      }
      if (static_cast<std::size_t>(n) > left_)
        return unread(IoError(IoErrorKind::InvalidData, "larger than " + std::to_string(cap_) + " bytes"));
      left_ -= static_cast<std::size_t>(n);
      len_ = static_cast<std::size_t>(n);
    }
  }

  IoError unread(IoError error) const { return selfupdate::about_file(std::move(error), "cannot read", shown_); }

 private:
  int fd_;
  std::size_t left_, cap_;
  fs::path shown_;
  std::array<char, 1 << 16> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

Result<Journal> decode(FieldReader& reader) {
  Journal journal;
  auto state = reader.next();
  if (!state.ok()) return state.error();
  if (!*state) return reader.damaged("no state");
  auto part = reader.next();
  if (!part.ok()) return part.error();
  if (!*part || (**state != kPlacing && **state != kCommitted)) return reader.damaged("no state");
  journal.committed = **state == kCommitted;
  journal.part = std::move(**part);
  if (journal.part.size() != 6 || journal.part.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos)
    return reader.damaged("no name part");
  for (;;) {
    auto field = reader.next();
    if (!field.ok()) return field.error();
    if (!*field) break;
    fs::path target{**field};
    if (!plain_relative(target)) return reader.damaged("target " + quoted_text(**field) + " is not below it");
    journal.targets.push_back(journal.paths.add(target));
  }
  return journal;
}

// Every directory from the installation down to the target's parent is a real one: nothing below is reached
// through a link.
Status parents_real(const fs::path& install, const fs::path& relative) {
  fs::path dir = install;
  for (const fs::path& part : relative.parent_path()) {
    dir /= part;
    auto kind = kind_of(dir);
    if (!kind.ok()) return kind.error();
    if (*kind != Kind::Directory)
      return IoError(IoErrorKind::InvalidData, quoted_form(dir) + " is not a directory; nothing is changed through it");
  }
  return Ok();
}

// One target as it was before the change: the staged copy removed when it was not renamed yet, else the kept
// file renamed back or the added entry removed.
Status put_back(const Siblings& s) {
  if (present(s.staged)) {
    ORVIK_TRY(remove_present(s.staged));
    ORVIK_TRY(remove_present(s.kept));
    return remove_present(s.added);
  }
  if (present(s.kept)) return renamed(rename_and_flush(s.kept, s.target), "cannot put back", s.target);
  if (present(s.added)) {
    ORVIK_TRY(remove_present(s.target));
    return remove_present(s.added);
  }
  return Ok();
}

// After the commit: what was kept goes.
Status drop_kept(const Siblings& s) {
  ORVIK_TRY(remove_present(s.kept));
  ORVIK_TRY(remove_present(s.added));
  return remove_present(s.staged);
}

fs::path journal_path(const fs::path& install) { return install / kJournalPath; }

// A journal larger than recover() reads is refused before anything is written.
Status write_journal(const fs::path& install, const Journal& journal) {
  if (encoded_size(journal) > kJournalCap)
    return IoError(IoErrorKind::InvalidData, "update journal " + quoted_form(journal_path(install)) +
                                                 " would hold more than " + std::to_string(kJournalCap) + " bytes");
  Status written =
      write_file_atomic_with(journal_path(install), [&](int fd) { return write_encoded(fd, journal); }, 0600);
  if (!written.ok()) return selfupdate::about_file(written.error(), "cannot write", journal_path(install));
  return Ok();
}

// Applies `step` to every target's siblings (under both their names), the last placed first, once nothing on
// the way to the target is a link; the journal goes only when every step succeeded.
template <typename Step>
Status finish(const fs::path& install, const Journal& journal, Step step) {
  Status first = Ok();
  for (size_t number = journal.targets.size(); number-- > 0;) {
    const fs::path relative = journal.paths.path(journal.targets[number]);
    Status done = parents_real(install, relative);
    if (done.ok()) done = step(siblings_of(install, relative, journal.part, number));
    if (done.ok()) done = step(earlier_siblings_of(install, relative, journal.part));
    if (!done.ok() && first.ok()) first = done;
  }
  if (!first.ok()) return first;
  if (::unlink(journal_path(install).c_str()) != 0 && errno != ENOENT)
    return errno_error("cannot remove", journal_path(install));
  return Ok();
}

Status roll_back(const fs::path& install, const Journal& journal) { return finish(install, journal, put_back); }

}  // namespace

PathTree::PathTree() { nodes_.push_back({kTop, {}}); }

std::size_t PathTree::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string_view>()(k.name) * 31 + k.parent;
}

PathTree::Id PathTree::child(Id parent, std::string_view name) {
  if (auto it = index_.find(Key{parent, name}); it != index_.end()) return it->second;
  const Id id = static_cast<Id>(nodes_.size());
  nodes_.push_back({parent, std::string(name)});
  index_.emplace(Key{parent, nodes_.back().name}, id);
  return id;
}

PathTree::Id PathTree::add(const fs::path& relative) {
  Id id = kTop;
  for (const fs::path& part : relative) id = child(id, part.native());
  return id;
}

fs::path PathTree::path(Id id) const {
  std::vector<const std::string*> names;
  for (; id != kTop; id = nodes_[id].parent) names.push_back(&nodes_[id].name);
  fs::path out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out /= **it;
  return out;
}

Result<Plan> plan_placements(const fs::path& payload_root, const fs::path& install) {
  Plan out;
  ORVIK_TRY(plan_directory(payload_root, install, fs::path(), PathTree::kTop, out));
  return out;
}

PayloadChange::PayloadChange(fs::path install, Journal journal, std::vector<Placement> placements)
    : install_(std::move(install)), journal_(std::move(journal)), placements_(std::move(placements)) {}

Result<PayloadChange> PayloadChange::stage(const fs::path& payload_root, const fs::path& install, Plan plan) {
  Journal journal;
  journal.part = temp_sibling_part();
  journal.paths = std::move(plan.paths);
  for (const Placement& p : plan.placements) journal.targets.push_back(p.relative);
  ORVIK_TRY(write_journal(install, journal));
  for (size_t number = 0; number < plan.placements.size(); ++number) {
    const fs::path relative = journal.paths.path(plan.placements[number].relative);
    const fs::path source = payload_root / relative;
    const fs::path staged = siblings_of(install, relative, journal.part, number).staged;
    auto kind = kind_of(source);
    Status copied = !kind.ok()                     ? Status(kind.error())
                    : *kind == Kind::Directory     ? copy_tree(source, staged)
                                                   : selfupdate::copy_to_new(source, staged);
    if (!copied.ok()) {
      (void)roll_back(install, journal);  // what stays is in the journal, for the next run
      return copied.error();
    }
  }
  return PayloadChange(install, std::move(journal), std::move(plan.placements));
}

Status PayloadChange::swap() {
  RenamesToFlush renames;  // each directory flushed once, however many targets it holds
  for (size_t number = 0; number < placements_.size(); ++number) {
    const Placement& p = placements_[number];
    const Siblings s = siblings_of(install_, journal_.paths.path(p.relative), journal_.part, number);
    Status step = Ok();
    if (p.replaces) {
      if (::link(s.target.c_str(), s.kept.c_str()) != 0)
        step = errno_error("cannot keep", s.target);
      else
        step = renamed(renames.rename(s.staged, s.target), "cannot replace", s.target);
    } else {
      UniqueFd mark(::open(s.added.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!mark.valid())
        step = errno_error("cannot create", s.added);
      else
        step = renamed(renames.rename(s.staged, s.target, RENAME_NOREPLACE), "cannot add", s.target);
    }
    if (step.ok()) continue;
    Status back = roll_back(install_, journal_);
    if (!back.ok())
      return IoError(back.error().kind, step.error().message + "; the old files could not all be put back: " +
                                            back.error().message);
    return step;
  }
  renames.flush();
  return Ok();
}

Status PayloadChange::commit() {
  journal_.committed = true;
  ORVIK_TRY(write_journal(install_, journal_));
  return finish(install_, journal_, drop_kept);
}

Status recover(const fs::path& install) {
  UniqueFd fd(::open(journal_path(install).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int err = errno;
  FieldReader reader(fd.get(), kJournalCap, journal_path(install));
  if (!fd.valid()) return err == ENOENT ? Ok() : Status(reader.unread(IoError::from_errno(err)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return reader.unread(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return reader.unread(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return reader.unread(IoError(IoErrorKind::InvalidInput, "not a regular file"));
  auto journal = decode(reader);
  if (!journal.ok()) return journal.error();
  return journal->committed ? finish(install, *journal, drop_kept) : roll_back(install, *journal);
}

}  // namespace orvik::updater
