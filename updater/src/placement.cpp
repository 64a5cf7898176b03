#include "placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
                      std::vector<Placement>& out) {
  auto names = sorted_names(payload_root / relative);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const fs::path entry = relative / name;
    auto source = kind_of(payload_root / entry);
    if (!source.ok()) return source.error();
    // Unpacking makes nothing else; a payload that changed under us is no payload to place.
    if (*source == Kind::Missing || *source == Kind::Special)
      return IoError(IoErrorKind::InvalidData, quoted_form(payload_root / entry) + " is neither a file, a link nor a directory");
    const bool directory = *source == Kind::Directory;
    auto there = kind_of(install / entry);
    if (!there.ok()) return there.error();
    if (*there == Kind::Missing) {
      out.push_back({entry, false});
    } else if (directory && *there == Kind::Directory) {
      ORVIK_TRY(plan_directory(payload_root, install, entry, out));
    } else if (!directory && *there == Kind::File) {
      out.push_back({entry, true});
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

std::string encode(const Journal& journal) {
  std::string out;
  out.append(journal.committed ? kCommitted : kPlacing).push_back('\0');
  out.append(journal.part).push_back('\0');
  for (const fs::path& target : journal.targets) out.append(target.string()).push_back('\0');
  return out;
}

// A target the journal may name: relative, plain names only.
bool plain_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return false;
  for (const fs::path& part : path)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

Result<Journal> decode(std::string_view bytes, const fs::path& shown) {
  const auto damaged = [&](const std::string& why) {
    return IoError(IoErrorKind::InvalidData, "update journal " + quoted_form(shown) + ": " + why);
  };
  std::vector<std::string_view> fields;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return damaged("its last field is not ended");
    fields.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (fields.size() < 2 || (fields[0] != kPlacing && fields[0] != kCommitted)) return damaged("no state");
  Journal journal;
  journal.committed = fields[0] == kCommitted;
  journal.part = std::string(fields[1]);
  if (journal.part.size() != 6 || journal.part.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos)
    return damaged("no name part");
  for (size_t i = 2; i < fields.size(); ++i) {
    fs::path target{std::string(fields[i])};
    if (!plain_relative(target)) return damaged("target " + quoted_text(std::string(fields[i])) + " is not below it");
    journal.targets.push_back(std::move(target));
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
  if (present(s.kept)) {
    if (::rename(s.kept.c_str(), s.target.c_str()) != 0) return errno_error("cannot put back", s.target);
    return Ok();
  }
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
  const std::string encoded = encode(journal);
  if (encoded.size() > kJournalCap)
    return IoError(IoErrorKind::InvalidData, "update journal " + quoted_form(journal_path(install)) +
                                                 " would hold more than " + std::to_string(kJournalCap) + " bytes");
  Status written = write_file_atomic(journal_path(install), encoded, 0600);
  if (!written.ok()) return selfupdate::about_file(written.error(), "cannot write", journal_path(install));
  return Ok();
}

// Applies `step` to every target's siblings (under both their names), the last placed first, once nothing on
// the way to the target is a link; the journal goes only when every step succeeded.
template <typename Step>
Status finish(const fs::path& install, const Journal& journal, Step step) {
  Status first = Ok();
  for (size_t number = journal.targets.size(); number-- > 0;) {
    const fs::path& relative = journal.targets[number];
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

Result<std::vector<Placement>> plan_placements(const fs::path& payload_root, const fs::path& install) {
  std::vector<Placement> out;
  ORVIK_TRY(plan_directory(payload_root, install, fs::path(), out));
  return out;
}

PayloadChange::PayloadChange(fs::path install, Journal journal, std::vector<Placement> placements)
    : install_(std::move(install)), journal_(std::move(journal)), placements_(std::move(placements)) {}

Result<PayloadChange> PayloadChange::stage(const fs::path& payload_root, const fs::path& install,
                                           const std::vector<Placement>& placements) {
  Journal journal;
  journal.part = temp_sibling_part();
  for (const Placement& p : placements) journal.targets.push_back(p.relative);
  ORVIK_TRY(write_journal(install, journal));
  for (size_t number = 0; number < placements.size(); ++number) {
    const Placement& p = placements[number];
    const fs::path source = payload_root / p.relative;
    const fs::path staged = siblings_of(install, p.relative, journal.part, number).staged;
    auto kind = kind_of(source);
    Status copied = !kind.ok()                     ? Status(kind.error())
                    : *kind == Kind::Directory     ? copy_tree(source, staged)
                                                   : selfupdate::copy_to_new(source, staged);
    if (!copied.ok()) {
      (void)roll_back(install, journal);  // what stays is in the journal, for the next run
      return copied.error();
    }
  }
  return PayloadChange(install, std::move(journal), placements);
}

Status PayloadChange::swap() {
  for (size_t number = 0; number < placements_.size(); ++number) {
    const Placement& p = placements_[number];
    const Siblings s = siblings_of(install_, p.relative, journal_.part, number);
    Status step = Ok();
    if (p.replaces) {
      if (::link(s.target.c_str(), s.kept.c_str()) != 0)
        step = errno_error("cannot keep", s.target);
      else if (::rename(s.staged.c_str(), s.target.c_str()) != 0)
        step = errno_error("cannot replace", s.target);
    } else {
      UniqueFd mark(::open(s.added.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!mark.valid())
        step = errno_error("cannot create", s.added);
      else if (::renameat2(AT_FDCWD, s.staged.c_str(), AT_FDCWD, s.target.c_str(), RENAME_NOREPLACE) != 0)
        step = errno_error("cannot add", s.target);
    }
    if (step.ok()) continue;
    Status back = roll_back(install_, journal_);
    if (!back.ok())
      return IoError(back.error().kind, step.error().message + "; the old files could not all be put back: " +
                                            back.error().message);
    return step;
  }
  return Ok();
}

Status PayloadChange::commit() {
  journal_.committed = true;
  ORVIK_TRY(write_journal(install_, journal_));
  return finish(install_, journal_, drop_kept);
}

Status recover(const fs::path& install) {
  auto bytes = read_file_bytes(journal_path(install), kJournalCap);
  if (!bytes.ok())
    return bytes.error().kind == IoErrorKind::NotFound
               ? Ok()
               : Status(selfupdate::about_file(bytes.error(), "cannot read", journal_path(install)));
  auto journal = decode(*bytes, journal_path(install));
  if (!journal.ok()) return journal.error();
  return journal->committed ? finish(install, *journal, drop_kept) : roll_back(install, *journal);
}

}  // namespace orvik::updater
