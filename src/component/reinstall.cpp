#include "component/reinstall.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "utils/file_system.h"

namespace orvik::component {
namespace fs = std::filesystem;

namespace {

// A journal is a few short lines.
constexpr std::size_t kJournalCap = 4096;

enum class Stage { Swapping, Finished };

struct Journal {
  Stage stage = Stage::Swapping;
  std::string part;      // of the staged and kept trees' names; "" when the assets stay
  std::string version;   // the new files' version when a record names it, else ""
  std::string previous;  // the version an earlier change left for the record to take, else ""
  std::string aside;     // where the data directory went, beside it; "" when there was none
  bool purge = false;    // the data set aside is removed once the change is finished
  bool assets = false;   // (assets replaced) there were assets when the change began
  // The kept siblings of the files beside the data that were there when the change began, one per file.
  std::vector<std::string> beside;
  // False for a journal of the earlier six-line form, whose change never moved the files beside the data.
  bool beside_known = true;
};

fs::path journal_path(const Installation& in) { return in.asset_dir.parent_path() / ("." + in.name + ".journal"); }
// The prefix of a journal set aside as unreadable (check_journal).
std::string unreadable_prefix(const Installation& in) { return journal_path(in).filename().native() + ".unreadable-"; }
fs::path staged_path(const Installation& in, const Journal& j) {
  return temp_sibling(in.asset_dir, TempSibling::Staged, j.part);
}
fs::path kept_path(const Installation& in, const Journal& j) {
  return temp_sibling(in.asset_dir, TempSibling::Kept, j.part);
}
fs::path aside_path(const Installation& in, const Journal& j) { return in.data_dir.parent_path() / j.aside; }
fs::path beside_path(const Installation& in, const std::string& name) { return in.data_dir.parent_path() / name; }

// The kept sibling the journal names for the file `name` beside the data; "" when it names none (the file
// was not there when the change began).
std::string kept_beside(const Installation& in, const Journal& j, const std::string& name) {
  for (const std::string& kept : j.beside)
    if (is_temp_sibling_of(kept, beside_path(in, name), TempSibling::Kept)) return kept;
  return "";
}

// The journal as lines "<key>=<value>", in this order. A journal an earlier release wrote ends after "purge".
constexpr std::array<const char*, 8> kKeys = {"stage", "part", "version", "previous",
                                              "aside", "purge", "assets", "beside"};
constexpr std::size_t kEarlierKeys = 6;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out.append(out.empty() ? "" : " ").append(n);
  return out;
}

std::string encode(const Journal& j) {
  const std::array<std::string, 8> values = {j.stage == Stage::Swapping ? "swapping" : "finished",
                                             j.part,
                                             j.version,
                                             j.previous,
                                             j.aside,
                                             j.purge ? "yes" : "no",
                                             j.assets ? "yes" : "no",
                                             joined(j.beside)};
  std::string out;
  for (std::size_t i = 0; i < kKeys.size(); ++i) out.append(kKeys[i]).append("=").append(values[i]).append("\n");
  return out;
}

IoError damaged(const Installation& in, const std::string& why) {
  return IoError(IoErrorKind::InvalidData, "reinstall journal " + quoted_form(journal_path(in)) + ": " + why);
}

bool version_or_none(const std::string& v) { return v.empty() || package_manager::validate_version(v).ok(); }

std::optional<bool> yes_or_no(const std::string& v) {
  if (v == "yes") return true;
  if (v == "no") return false;
  return std::nullopt;
}

// Every value is one this program writes: a part of a sibling's name, versions as a reinstall takes them,
// a place of the data beside its directory that file_system::aside_path makes, and one kept sibling for
// each of some of the installation's files beside the data.
Result<Journal> decode(const Installation& in, const std::string& text) {
  std::vector<std::string> values;
  std::size_t at = 0;
  for (const char* key : kKeys) {
    if (values.size() == kEarlierKeys && at == text.size()) break;
    const std::size_t end = text.find('\n', at);
    const std::string prefix = std::string(key) + "=";
    if (end == std::string::npos || text.compare(at, prefix.size(), prefix) != 0)
      return damaged(in, std::string("no line \"") + key + "=\" where it belongs");
    values.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    at = end + 1;
  }
  if (at != text.size()) return damaged(in, "more than its lines");
  Journal j;
  if (values[0] != "swapping" && values[0] != "finished") return damaged(in, "no stage");
  j.stage = values[0] == "swapping" ? Stage::Swapping : Stage::Finished;
  j.part = values[1];
  j.version = values[2];
  j.previous = values[3];
  j.aside = values[4];
  // The earlier form: its change moved the old assets aside only when there were some, and never the files
  // beside the data.
  const bool earlier = values.size() == kEarlierKeys;
  if (earlier) values.insert(values.end(), {"yes", ""});
  j.beside_known = !earlier;
  const std::optional<bool> purge = yes_or_no(values[5]), assets = yes_or_no(values[6]);
  if (!purge) return damaged(in, "no purge flag");
  if (!assets) return damaged(in, "no assets flag");
  j.purge = *purge;
  j.assets = *assets;
  if (!j.part.empty() && !is_temp_sibling_of(staged_path(in, j).filename().native(), in.asset_dir, TempSibling::Staged))
    return damaged(in, "no name part");
  if (!version_or_none(j.version) || !version_or_none(j.previous)) return damaged(in, "no version");
  const std::string data = in.data_dir.filename().native();
  const bool backup = !j.purge && j.aside.starts_with(data + ".bak.") && j.aside.find('/') == std::string::npos;
  const bool removed = j.purge && is_temp_sibling_of(j.aside, in.data_dir, TempSibling::Removed);
  if (!j.aside.empty() && !backup && !removed) return damaged(in, "no place of the data");
  for (std::size_t from = 0; from < values[7].size();) {
    const std::size_t space = std::min(values[7].find(' ', from), values[7].size());
    j.beside.push_back(values[7].substr(from, space - from));
    from = space + 1;
  }
  // Each name is the kept sibling of one of the files beside the data, and no file has two.
  std::vector<bool> named(in.beside.size());
  for (const std::string& kept : j.beside) {
    std::size_t i = 0;
    while (i < in.beside.size() && !is_temp_sibling_of(kept, beside_path(in, in.beside[i]), TempSibling::Kept)) ++i;
    if (i == in.beside.size() || named[i]) return damaged(in, "no kept file beside the data");
    named[i] = true;
  }
  return j;
}

// The one reading of a journal, for the start-up, the sweep and a reinstall alike. A journal is a regular file
// of the service's own account where it stands: a link there (dangling or not), a directory, a special file or
// another account's file is a journal that cannot be read, never "no journal".
Result<std::optional<Journal>> read_journal(const Installation& in) {
  UniqueFd fd(::open(journal_path(in).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return std::optional<Journal>();
  if (!fd.valid() && errno == ELOOP) return damaged(in, "a link, not a file");
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return damaged(in, IoError::from_errno(errno).text());
  if (!S_ISREG(st.st_mode)) return damaged(in, "not a regular file");
  if (st.st_uid != ::geteuid()) return damaged(in, "not a file of the service's own account");
  auto text = read_capped(fd.get(), kJournalCap);
  if (!text.ok()) return damaged(in, text.error().text());
  auto j = decode(in, *text);
  if (!j.ok()) return j.error();
  return std::optional<Journal>(std::move(*j));
}

Status write_journal(const Installation& in, const Journal& j) {
  ORVIK_TRY(file_system::try_create_or_err(journal_path(in).parent_path()));
  Status written = write_file_atomic(journal_path(in), encode(j), 0600);
  if (!written.ok())
    return IoError(written.error().kind,
                   "cannot write " + quoted_form(journal_path(in)) + ": " + written.error().text(),
                   written.error().os_code);
  return Ok();
}

Result<bool> present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return IoError::from_errno(errno, "cannot read " + quoted_form(path));
}

Status rename_into(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  return IoError::from_errno(errno, "cannot rename " + quoted_form(from) + " to " + quoted_form(to));
}

Status remove_present(const fs::path& path) {
  auto there = present(path);
  if (!there.ok()) return there.error();
  return *there ? file_system::remove_tree_or_err(path) : Ok();
}

// The names in `dir` (renames, removals) on disk; a directory that is not there has none.
Status flush_entries(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return Ok();
  if (!fd.valid() || ::fsync(fd.get()) != 0) return IoError::from_errno(errno, "cannot flush " + quoted_form(dir));
  return Ok();
}

// Everything the change did, on disk before a step that depends on it (the journal's commit, its removal):
// the data directory, the files beside it, and the renames in both parents. A new asset tree was flushed whole
// before the change began (reinstall_application), an old one put back was on disk already: only its rename
// is left. A place that is not there (a change cut before it made any) has nothing to flush. Only these trees
// are flushed, never the whole file system: a package a prepare has just unpacked beside them is not the
// change's, and the component is stopped meanwhile.
Status flush_places(const Installation& in) {
  ORVIK_TRY(file_system::flush_tree(in.data_dir));
  for (const std::string& file : in.beside) ORVIK_TRY(file_system::flush_tree(beside_path(in, file)));
  ORVIK_TRY(flush_entries(in.asset_dir.parent_path()));
  return flush_entries(in.data_dir.parent_path());
}

// The journal once nothing is left to undo: finished while it names the kept tree still to remove (`part`) or a
// version the record may not hold yet (`pending`), else gone.
Status settle(const Installation& in, const std::string& pending, const std::string& part = "") {
  if (!pending.empty() || !part.empty())
    return write_journal(in, Journal{Stage::Finished, part, pending, "", "", false, false, {}});
  if (::unlink(journal_path(in).c_str()) != 0 && errno != ENOENT)
    return IoError::from_errno(errno, "cannot remove " + quoted_form(journal_path(in)));
  return Ok();
}

// What stands at `place` is the change's own: it goes to `staged` (removed with it last), or when a staged
// tree is there already, at once.
Status set_new_aside(const fs::path& place, const fs::path& staged) {
  auto there = present(place);
  if (!there.ok()) return there.error();
  if (!*there) return Ok();
  auto beside = present(staged);
  if (!beside.ok()) return beside.error();
  return *beside ? file_system::remove_tree_or_err(place) : rename_into(place, staged);
}

// The old `kept` (when it is still aside) back at `place`, over what the change put there. While it is not
// aside, `place` holds it: never moved, or put back already.
Status put_back(const fs::path& kept, const fs::path& place) {
  auto aside = present(kept);
  if (!aside.ok()) return aside.error();
  if (!*aside) return Ok();
  ORVIK_TRY(remove_present(place));
  return rename_into(kept, place);
}

// The component as it was. Each step looks at what is there and at what the journal says was there when the
// change began, so that undoing again after a cut, a failure or a power cut goes on where it stopped and
// never takes old files for new ones: the new tree aside and the old assets back, the old data and files
// beside it back (what stood where there was nothing goes), all on disk; then the journal as it was before
// (an earlier change's version still to record), and the staged tree removed last.
Status undo(const Installation& in, const Journal& j) {
  if (!j.part.empty()) {
    const fs::path kept = kept_path(in, j);
    auto old_aside = present(kept);
    if (!old_aside.ok()) return old_aside.error();
    // The asset directory holds the new tree while the old one is aside, or when there was none.
    if (*old_aside || !j.assets) ORVIK_TRY(set_new_aside(in.asset_dir, staged_path(in, j)));
    if (*old_aside) ORVIK_TRY(rename_into(kept, in.asset_dir));
  }
  if (j.aside.empty())
    ORVIK_TRY(remove_present(in.data_dir));
  else
    ORVIK_TRY(put_back(aside_path(in, j), in.data_dir));
  for (const std::string& file : j.beside_known ? in.beside : std::vector<std::string>{}) {
    const std::string kept = kept_beside(in, j, file);
    ORVIK_TRY(kept.empty() ? remove_present(beside_path(in, file))
                           : put_back(beside_path(in, kept), beside_path(in, file)));
  }
  ORVIK_TRY(flush_places(in));
  ORVIK_TRY(settle(in, j.previous));
  return j.part.empty() ? Ok() : remove_present(staged_path(in, j));
}

enum class KeptTree { Now, Later };

// After the commit: what was purged and the files kept beside the data go, and the kept tree now or, `Later`,
// once the journal, still naming it, is finished again (the next start or change). Removing a large tree
// takes as long as unpacking it: a change leaves it for later, so that its component is stopped only while
// the new files are placed.
Status complete(const Installation& in, const Journal& j, KeptTree tree) {
  if (!j.part.empty() && tree == KeptTree::Now) ORVIK_TRY(remove_present(kept_path(in, j)));
  if (j.purge && !j.aside.empty()) ORVIK_TRY(remove_present(aside_path(in, j)));
  for (const std::string& kept : j.beside) ORVIK_TRY(remove_present(beside_path(in, kept)));
  // A first install kept no tree.
  return settle(in, j.version, tree == KeptTree::Later && j.assets ? j.part : "");
}

// What a finished journal still names beside the data: the data it purged, the files it kept beside it.
bool names_leftovers(const Journal& j) { return (j.purge && !j.aside.empty()) || !j.beside.empty(); }

// `cause` of a journal left in place, with the journal and the places it may name (none known when it cannot
// be read): what stays until the next start or change of the component finishes it.
IoError what_stays(const Installation& in, const std::optional<Journal>& j, const IoError& cause) {
  std::vector<fs::path> places;
  if (j) {
    const bool swapping = j->stage == Stage::Swapping;
    if (swapping && !j->part.empty()) places.push_back(staged_path(in, *j));
    if (!j->part.empty()) places.push_back(kept_path(in, *j));
    // A backup is the operator's once the change is finished.
    if (!j->aside.empty() && (j->purge || swapping)) places.push_back(aside_path(in, *j));
    for (const std::string& kept : j->beside) places.push_back(beside_path(in, kept));
  }
  std::string named;
  for (const fs::path& place : places)
    named.append(named.empty() ? " and what it names: " : ", ").append(quoted_form(place));
  return IoError(cause.kind, cause.text() + "; " + quoted_form(journal_path(in)) + " stays" + named +
                                 ", for the next start of the service or the next change of " + in.name + " to finish",
                 cause.os_code);
}

Result<std::optional<std::string>> finish_journal(const Installation& in) {
  auto read = read_journal(in);
  if (!read.ok()) return read.error();
  if (!*read) return std::optional<std::string>();
  const Journal& j = **read;
  const auto pending = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  if (j.stage == Stage::Swapping) {
    log::info(in.target, "undoing an unfinished change of {}", in.name);
    ORVIK_TRY(undo(in, j));
    return pending(j.previous);
  }
  if (!j.part.empty() || (j.purge && !j.aside.empty()) || !j.beside.empty())
    log::info(in.target, "finishing the change of {}", in.name);
  ORVIK_TRY(complete(in, j, KeptTree::Now));
  return pending(j.version);
}

// The files beside the data that are there now, each with its kept sibling for the journal.
Result<std::vector<std::string>> kept_names_beside(const Installation& in) {
  std::vector<std::string> out;
  for (const std::string& file : in.beside) {
    auto there = present(beside_path(in, file));
    if (!there.ok()) return there.error();
    if (*there) out.push_back(temp_sibling(beside_path(in, file), TempSibling::Kept, temp_sibling_part()).filename());
  }
  return out;
}

// Writes the journal, makes the change and commits it; a cut before the commit is undone, a failure before it
// undone at once. After the commit it succeeds: the kept tree is left to the next finish, and so is what else
// cannot be removed (logged).
Status change_as_one(const Installation& in, Journal j, const std::function<Status()>& change) {
  auto kept = kept_names_beside(in);
  if (!kept.ok()) return kept.error();
  j.beside = std::move(*kept);
  ORVIK_TRY(write_journal(in, j));
  Status changed = [&]() -> Status {
    if (!j.aside.empty()) ORVIK_TRY(file_system::move_aside(in.data_dir, aside_path(in, j), j.purge));
    for (const std::string& file : in.beside)
      if (const std::string k = kept_beside(in, j, file); !k.empty())
        ORVIK_TRY(rename_into(beside_path(in, file), beside_path(in, k)));
    ORVIK_TRY(file_system::try_create_or_err(in.data_dir));
    ORVIK_TRY(change());
    ORVIK_TRY(flush_places(in));
    j.stage = Stage::Finished;
    return write_journal(in, j);
  }();
  if (!changed.ok()) {
    j.stage = Stage::Swapping;
    Status back = undo(in, j);
    if (back.ok()) return changed.error();
    log::error(in.target, "{} could not be put back as it was: {}", in.name, back.error().text());
    return IoError(changed.error().kind, changed.error().text() + "; " + in.name +
                                             " could not be put back as it was: " + back.error().text());
  }
  if (Status done = complete(in, j, KeptTree::Later); !done.ok())
    log::error(in.target, "the change of {} is made; what it left stays for the next start: {}", in.name,
               done.error().text());
  return Ok();
}

// Where the data directory goes: none when there is none.
Result<std::string> aside_name(const Installation& in, bool purge) {
  auto there = present(in.data_dir);
  if (!there.ok()) return there.error();
  if (!*there) return std::string();
  auto aside = file_system::aside_path(in.data_dir, purge);
  if (!aside.ok()) return aside.error();
  return aside->filename().native();
}

// What an operator does about a journal that cannot be read.
std::string unreadable_advice(const Installation& in) {
  return "what it may name stays beside " + quoted_form(in.asset_dir) + " and " + quoted_form(in.data_dir) +
         ": put back by hand what is needed and remove the journal, or reinitialize " + in.name +
         " with force to set the journal aside";
}

}  // namespace

Installation installation_of(const Application& app) { return {app.target, app.name, app.asset_dir, app.runtime_dir}; }

Result<std::optional<std::string>> finish_reinstall(const Installation& in) {
  auto pending = finish_journal(in);
  if (pending.ok()) return pending;
  if (auto read = read_journal(in); !read.ok())
    log::error(in.target, "an unfinished change of {} cannot be finished: {}; {}", in.name, pending.error().text(),
               unreadable_advice(in));
  else
    log::error(in.target, "an unfinished change of {} cannot be finished: {}; it is tried again at the next start "
               "and before the next change", in.name, pending.error().text());
  return pending;
}

Status check_journal(const Installation& in, bool force) {
  auto read = read_journal(in);
  if (read.ok()) return Ok();
  if (!force) return IoError(read.error().kind, read.error().text() + "; " + unreadable_advice(in));
  const fs::path stamped =
      in.asset_dir.parent_path() / (unreadable_prefix(in) + file_system::backup_stamp(std::chrono::system_clock::now()));
  fs::path aside = stamped;
  for (int n = 1;; ++n) {
    Status renamed = rename_and_flush(journal_path(in), aside, RENAME_NOREPLACE);
    if (renamed.ok()) break;
    if (renamed.error().os_code != EEXIST || n > 100)
      return IoError(renamed.error().kind, read.error().text() + "; cannot set it aside as " + quoted_form(aside) +
                                               ": " + renamed.error().text(), renamed.error().os_code);
    aside = stamped.native() + "." + std::to_string(n);
  }
  log::warn(in.target, "{}: set aside as {} for a forced change of {}; what it may name stays until that file is "
            "removed", read.error().text(), quoted_form(aside), in.name);
  return Ok();
}

std::vector<fs::path> journal_needs(const Installation& in) {
  const auto needed = [&] {
    std::vector<fs::path> out = {in.asset_dir, in.data_dir};
    for (const std::string& file : in.beside) out.push_back(beside_path(in, file));
    return out;
  };
  auto journal = read_journal(in);
  if (!journal.ok() || *journal) return needed();
  std::error_code ec;
  fs::directory_iterator it(in.asset_dir.parent_path(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with(unreadable_prefix(in))) return needed();
  // A listing that fails cannot tell: the places are kept.
  return ec && ec != std::errc::no_such_file_or_directory ? needed() : std::vector<fs::path>{};
}

void reinstall_recorded(const Installation& in, std::string_view version) {
  auto read = read_journal(in);
  Status gone = Ok();
  if (!read.ok())
    gone = read.error();
  else if (*read && (*read)->stage == Stage::Finished && (*read)->version == version) {
    // What the change left beside the data stays named until it is removed.
    Journal rest = **read;
    rest.version.clear();
    gone = names_leftovers(rest) ? write_journal(in, rest) : settle(in, "", rest.part);
  }
  if (!gone.ok())
    log::warn(in.target, "{} {} is recorded, but its journal stays: {}", in.name, version, gone.error().text());
}

Status remove_leftovers(const Installation& in) {
  auto read = read_journal(in);
  if (!read.ok()) return what_stays(in, std::nullopt, read.error());
  if (!*read || (*read)->stage != Stage::Finished || !names_leftovers(**read)) return Ok();
  Status done = complete(in, **read, KeptTree::Later);
  if (done.ok()) return Ok();
  IoError e = what_stays(in, **read, done.error());
  log::error(in.target, "the change of {} is made, but not all it replaced is removed: {}", in.name, e.text());
  return e;
}

Status finish_for_uninstall(const Installation& in) {
  auto read = read_journal(in);
  auto pending = finish_reinstall(in);
  if (!pending.ok())
    return what_stays(in, read.ok() ? *read : std::nullopt,
                      IoError(pending.error().kind, in.name + " is not uninstalled: " + pending.error().text(),
                              pending.error().os_code));
  // The version a journal kept for the record goes with the installation.
  if (*pending) ORVIK_TRY(settle(in, ""));
  return Ok();
}

Status reinstall_application(const Application& app, const Reinstall& r) {
  const Installation in = installation_of(app);
  ORVIK_TRY(package_manager::validate_version(r.version));
  // A change an earlier run left is finished first; a version it left for the record stays pending.
  auto pending = finish_reinstall(in);
  if (!pending.ok()) return pending.error();
  ORVIK_TRY(app.fetch(r.version));

  Journal j{Stage::Swapping, temp_sibling_part(), r.recorded ? r.version : "", pending->value_or(""), "", r.purge,
            false, {}};
  const fs::path staged = staged_path(in, j);
  ORVIK_TRY(package_manager::extract_package(app.package(r.version), staged));
  Status ready = r.check(staged);
  // The new tree reaches the disk while the application still runs (the change's commit waits only for its
  // renames): file by file when it is small, in one pass when it is large.
  if (ready.ok()) ready = file_system::flush_new_tree(staged);
  if (ready.ok()) {
    auto assets = present(app.asset_dir);
    if (assets.ok())
      j.assets = *assets;
    else
      ready = assets.error();
  }
  if (ready.ok()) {
    auto aside = aside_name(in, r.purge);
    if (aside.ok())
      j.aside = *aside;
    else
      ready = aside.error();
  }
  if (ready.ok()) ready = r.begin();
  if (!ready.ok()) {
    if (Status removed = remove_present(staged); !removed.ok())
      log::warn(app.target, "cannot remove {}: {}", quoted_form(staged), removed.error().text());
    return ready.error();
  }
  return change_as_one(in, j, [&]() -> Status {
    ORVIK_TRY(r.prepare(staged));
    if (j.assets) ORVIK_TRY(rename_into(app.asset_dir, kept_path(in, j)));
    return rename_into(staged, app.asset_dir);
  });
}

Status renew_data(const Installation& in, bool purge, const std::function<Status()>& prepare) {
  auto pending = finish_reinstall(in);
  if (!pending.ok()) return pending.error();
  auto aside = aside_name(in, purge);
  if (!aside.ok()) return aside.error();
  return change_as_one(in, Journal{Stage::Swapping, "", "", pending->value_or(""), *aside, purge, false, {}}, prepare);
}

}  // namespace orvik::component
