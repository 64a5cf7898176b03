#include "component/reinstall.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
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
  std::string part;      // of the staged and kept trees' names
  std::string version;   // the new files' version when a record names it, else ""
  std::string previous;  // the version an earlier reinstall left for the record to take, else ""
  std::string aside;     // where the runtime directory went, beside it; "" when there was none
  bool purge = false;    // the runtime data set aside is removed once the change is finished
};

fs::path journal_path(const Application& app) {
  return app.asset_dir.parent_path() / ("." + app.name + ".journal");
}
fs::path staged_path(const Application& app, const Journal& j) {
  return temp_sibling(app.asset_dir, TempSibling::Staged, j.part);
}
fs::path kept_path(const Application& app, const Journal& j) {
  return temp_sibling(app.asset_dir, TempSibling::Kept, j.part);
}
fs::path aside_path(const Application& app, const Journal& j) { return app.runtime_dir.parent_path() / j.aside; }

// The journal as lines "<key>=<value>", in this order.
constexpr std::array<const char*, 6> kKeys = {"stage", "part", "version", "previous", "aside", "purge"};

std::string encode(const Journal& j) {
  const std::array<std::string, 6> values = {j.stage == Stage::Swapping ? "swapping" : "finished", j.part,
                                             j.version, j.previous, j.aside, j.purge ? "yes" : "no"};
  std::string out;
  for (std::size_t i = 0; i < kKeys.size(); ++i) out.append(kKeys[i]).append("=").append(values[i]).append("\n");
  return out;
}

IoError damaged(const Application& app, const std::string& why) {
  return IoError(IoErrorKind::InvalidData, "reinstall journal " + quoted_form(journal_path(app)) + ": " + why);
}

bool version_or_none(const std::string& v) { return v.empty() || package_manager::validate_version(v).ok(); }

// Every value is one this program writes: a part of a sibling's name, versions as the reinstall takes
// them, and a place of the runtime data beside its directory that set-aside makes.
Result<Journal> decode(const Application& app, const std::string& text) {
  std::vector<std::string> values;
  std::size_t at = 0;
  for (const char* key : kKeys) {
    const std::size_t end = text.find('\n', at);
    const std::string prefix = std::string(key) + "=";
    if (end == std::string::npos || text.compare(at, prefix.size(), prefix) != 0)
      return damaged(app, std::string("no line \"") + key + "=\" where it belongs");
    values.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    at = end + 1;
  }
  if (at != text.size()) return damaged(app, "more than its lines");
  Journal j;
  if (values[0] != "swapping" && values[0] != "finished") return damaged(app, "no stage");
  j.stage = values[0] == "swapping" ? Stage::Swapping : Stage::Finished;
  j.part = values[1];
  j.version = values[2];
  j.previous = values[3];
  j.aside = values[4];
  if (values[5] != "yes" && values[5] != "no") return damaged(app, "no purge flag");
  j.purge = values[5] == "yes";
  if (!is_temp_sibling_of(staged_path(app, j).filename().native(), app.asset_dir, TempSibling::Staged))
    return damaged(app, "no name part");
  if (!version_or_none(j.version) || !version_or_none(j.previous)) return damaged(app, "no version");
  if (j.stage == Stage::Finished && j.version.empty()) return damaged(app, "a finished change without a version");
  const std::string runtime = app.runtime_dir.filename().native();
  const bool backup = !j.purge && j.aside.starts_with(runtime + ".bak.") && j.aside.find('/') == std::string::npos;
  const bool removed = j.purge && is_temp_sibling_of(j.aside, app.runtime_dir, TempSibling::Removed);
  if (!j.aside.empty() && !backup && !removed) return damaged(app, "no place of the runtime data");
  return j;
}

Result<std::optional<Journal>> read_journal(const Application& app) {
  auto text = read_file_bytes(journal_path(app), kJournalCap);
  if (!text.ok()) {
    if (text.error().os_code == ENOENT) return std::optional<Journal>();
    return damaged(app, text.error().text());
  }
  auto j = decode(app, *text);
  if (!j.ok()) return j.error();
  return std::optional<Journal>(std::move(*j));
}

Status write_journal(const Application& app, const Journal& j) {
  Status written = write_file_atomic(journal_path(app), encode(j), 0600);
  if (!written.ok())
    return IoError(written.error().kind, "cannot write " + quoted_form(journal_path(app)) + ": " + written.error().text(),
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

// The journal once nothing is left to undo or remove: finished while `pending` names a version the record
// may not hold yet, else gone.
Status settle(const Application& app, const Journal& j, const std::string& pending) {
  if (!pending.empty()) {
    Journal finished{Stage::Finished, j.part, pending, "", "", false};
    return write_journal(app, finished);
  }
  if (::unlink(journal_path(app).c_str()) != 0 && errno != ENOENT)
    return IoError::from_errno(errno, "cannot remove " + quoted_form(journal_path(app)));
  return Ok();
}

// The application as it was: the old assets and runtime data back in their places, then the journal as it
// was before (an earlier change's version still to record), and the staged tree last: while it stands, the
// journal means "undo".
Status undo(const Application& app, const Journal& j) {
  auto kept = present(kept_path(app, j));
  if (!kept.ok()) return kept.error();
  auto assets = present(app.asset_dir);
  if (!assets.ok()) return assets.error();
  if (*kept && !*assets) ORVIK_TRY(rename_into(kept_path(app, j), app.asset_dir));
  if (!j.aside.empty()) {
    auto aside = present(aside_path(app, j));
    if (!aside.ok()) return aside.error();
    if (*aside) {
      ORVIK_TRY(remove_present(app.runtime_dir));
      ORVIK_TRY(rename_into(aside_path(app, j), app.runtime_dir));
    }
  }
  ORVIK_TRY(settle(app, j, j.previous));
  return remove_present(staged_path(app, j));
}

// After the commit: what was kept and what was purged goes.
Status complete(const Application& app, const Journal& j) {
  ORVIK_TRY(remove_present(kept_path(app, j)));
  if (j.purge && !j.aside.empty()) ORVIK_TRY(remove_present(aside_path(app, j)));
  return settle(app, j, j.version);
}

// Flushes the file system that holds `dir`: the new tree is on disk before it can become the installation.
Status flush_file_system(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return IoError::from_errno(errno, "cannot flush " + quoted_form(dir));
  return Ok();
}

// Everything the change does up to and including its commit, the journal written.
Status change(const Application& app, const Reinstall& r, const Journal& j) {
  if (!j.aside.empty()) ORVIK_TRY(file_system::move_aside(app.runtime_dir, aside_path(app, j), j.purge));
  ORVIK_TRY(file_system::try_create_or_err(app.runtime_dir));
  ORVIK_TRY(r.prepare(staged_path(app, j)));
  auto assets = present(app.asset_dir);
  if (!assets.ok()) return assets.error();
  if (*assets) ORVIK_TRY(rename_into(app.asset_dir, kept_path(app, j)));
  return rename_into(staged_path(app, j), app.asset_dir);
}

}  // namespace

namespace {

Result<std::optional<std::string>> finish_journal(const Application& app) {
  auto read = read_journal(app);
  if (!read.ok()) return read.error();
  if (!*read) return std::optional<std::string>();
  const Journal& j = **read;
  const auto pending = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  if (j.stage == Stage::Finished) return pending(j.version);
  auto staged = present(staged_path(app, j));
  if (!staged.ok()) return staged.error();
  if (*staged) {
    log::info(app.target, "undoing an unfinished reinstall of {}", app.name);
    ORVIK_TRY(undo(app, j));
    return pending(j.previous);
  }
  log::info(app.target, "finishing the reinstall of {}", app.name);
  ORVIK_TRY(complete(app, j));
  return pending(j.version);
}

}  // namespace

Result<std::optional<std::string>> finish_reinstall(const Application& app) {
  auto pending = finish_journal(app);
  if (!pending.ok())
    log::error(app.target, "an unfinished reinstall of {} cannot be finished: {}", app.name, pending.error().text());
  return pending;
}

void reinstall_recorded(const Application& app, std::string_view version) {
  auto read = read_journal(app);
  Status gone = Ok();
  if (!read.ok())
    gone = read.error();
  else if (*read && (*read)->stage == Stage::Finished && (*read)->version == version)
    gone = settle(app, **read, "");
  if (!gone.ok()) log::warn(app.target, "{} {} is recorded, but its journal stays: {}", app.name, version,
                            gone.error().text());
}

Status reinstall_application(const Application& app, const Reinstall& r) {
  ORVIK_TRY(package_manager::validate_version(r.version));
  // A change an earlier run left is finished first; a version it left for the record stays pending.
  auto pending = finish_reinstall(app);
  if (!pending.ok()) return pending.error();
  ORVIK_TRY(app.fetch(r.version));

  Journal j{Stage::Swapping, temp_sibling_part(), r.recorded ? r.version : "", pending->value_or(""), "", r.purge};
  const fs::path staged = staged_path(app, j);
  ORVIK_TRY(package_manager::extract_package(app.package(r.version), staged));
  Status ready = r.check(staged);
  if (ready.ok()) ready = flush_file_system(staged);
  if (ready.ok()) {
    auto runtime = present(app.runtime_dir);
    if (!runtime.ok()) ready = runtime.error();
    if (ready.ok() && *runtime) {
      auto aside = file_system::aside_path(app.runtime_dir, r.purge);
      if (aside.ok())
        j.aside = aside->filename().native();
      else
        ready = aside.error();
    }
  }
  if (ready.ok()) ready = write_journal(app, j);
  if (!ready.ok()) {
    if (Status removed = remove_present(staged); !removed.ok())
      log::warn(app.target, "cannot remove {}: {}", quoted_form(staged), removed.error().text());
    return ready.error();
  }

  Status changed = change(app, r, j);
  if (!changed.ok()) {
    Status back = undo(app, j);
    if (back.ok()) return changed.error();
    log::error(app.target, "{} could not be put back as it was: {}", app.name, back.error().text());
    return IoError(changed.error().kind, changed.error().text() + "; " + app.name +
                                             " could not be put back as it was: " + back.error().text());
  }
  // Committed: the new files are in place whatever follows.
  if (Status done = complete(app, j); !done.ok())
    log::error(app.target, "reinstall of {} committed, its leftovers stay for the next start: {}", app.name,
               done.error().text());
  return Ok();
}

}  // namespace orvik::component
