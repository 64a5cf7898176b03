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
  std::string part;      // of the staged and kept trees' names; "" when the assets stay
  std::string version;   // the new files' version when a record names it, else ""
  std::string previous;  // the version an earlier change left for the record to take, else ""
  std::string aside;     // where the data directory went, beside it; "" when there was none
  bool purge = false;    // the data set aside is removed once the change is finished
};

fs::path journal_path(const Installation& in) { return in.asset_dir.parent_path() / ("." + in.name + ".journal"); }
fs::path staged_path(const Installation& in, const Journal& j) {
  return temp_sibling(in.asset_dir, TempSibling::Staged, j.part);
}
fs::path kept_path(const Installation& in, const Journal& j) {
  return temp_sibling(in.asset_dir, TempSibling::Kept, j.part);
}
fs::path aside_path(const Installation& in, const Journal& j) { return in.data_dir.parent_path() / j.aside; }

// The journal as lines "<key>=<value>", in this order.
constexpr std::array<const char*, 6> kKeys = {"stage", "part", "version", "previous", "aside", "purge"};

std::string encode(const Journal& j) {
  const std::array<std::string, 6> values = {j.stage == Stage::Swapping ? "swapping" : "finished", j.part,
                                             j.version, j.previous, j.aside, j.purge ? "yes" : "no"};
  std::string out;
  for (std::size_t i = 0; i < kKeys.size(); ++i) out.append(kKeys[i]).append("=").append(values[i]).append("\n");
  return out;
}

IoError damaged(const Installation& in, const std::string& why) {
  return IoError(IoErrorKind::InvalidData, "reinstall journal " + quoted_form(journal_path(in)) + ": " + why);
}

bool version_or_none(const std::string& v) { return v.empty() || package_manager::validate_version(v).ok(); }

// Every value is one this program writes: a part of a sibling's name, versions as a reinstall takes them,
// and a place of the data beside its directory that file_system::aside_path makes.
Result<Journal> decode(const Installation& in, const std::string& text) {
  std::vector<std::string> values;
  std::size_t at = 0;
  for (const char* key : kKeys) {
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
  if (values[5] != "yes" && values[5] != "no") return damaged(in, "no purge flag");
  j.purge = values[5] == "yes";
  if (!j.part.empty() && !is_temp_sibling_of(staged_path(in, j).filename().native(), in.asset_dir, TempSibling::Staged))
    return damaged(in, "no name part");
  if (!version_or_none(j.version) || !version_or_none(j.previous)) return damaged(in, "no version");
  const std::string data = in.data_dir.filename().native();
  const bool backup = !j.purge && j.aside.starts_with(data + ".bak.") && j.aside.find('/') == std::string::npos;
  const bool removed = j.purge && is_temp_sibling_of(j.aside, in.data_dir, TempSibling::Removed);
  if (!j.aside.empty() && !backup && !removed) return damaged(in, "no place of the data");
  return j;
}

Result<std::optional<Journal>> read_journal(const Installation& in) {
  auto text = read_file_bytes(journal_path(in), kJournalCap);
  if (!text.ok()) {
    if (text.error().os_code == ENOENT) return std::optional<Journal>();
    return damaged(in, text.error().text());
  }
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

// The journal once nothing is left to undo or remove: finished while `pending` names a version the record
// may not hold yet, else gone.
Status settle(const Installation& in, const std::string& pending) {
  if (!pending.empty()) return write_journal(in, Journal{Stage::Finished, "", pending, "", "", false});
  if (::unlink(journal_path(in).c_str()) != 0 && errno != ENOENT)
    return IoError::from_errno(errno, "cannot remove " + quoted_form(journal_path(in)));
  return Ok();
}

// The component as it was. Each step looks at what is there, so that undoing again after a cut goes on
// where it stopped: the new tree back beside (while no staged tree stands, the asset directory holds the new
// one), the old assets and data back in their places, the journal as it was before (an earlier change's
// version still to record), and the staged tree removed last.
Status undo(const Installation& in, const Journal& j) {
  if (!j.part.empty()) {
    auto staged = present(staged_path(in, j));
    if (!staged.ok()) return staged.error();
    auto assets = present(in.asset_dir);
    if (!assets.ok()) return assets.error();
    if (!*staged && *assets) ORVIK_TRY(rename_into(in.asset_dir, staged_path(in, j)));
    auto kept = present(kept_path(in, j));
    if (!kept.ok()) return kept.error();
    if (*kept) ORVIK_TRY(rename_into(kept_path(in, j), in.asset_dir));
  }
  if (!j.aside.empty()) {
    auto aside = present(aside_path(in, j));
    if (!aside.ok()) return aside.error();
    if (*aside) {
      ORVIK_TRY(remove_present(in.data_dir));
      ORVIK_TRY(rename_into(aside_path(in, j), in.data_dir));
    }
  }
  ORVIK_TRY(settle(in, j.previous));
  return j.part.empty() ? Ok() : remove_present(staged_path(in, j));
}

// After the commit: what was kept and what was purged goes.
Status complete(const Installation& in, const Journal& j) {
  if (!j.part.empty()) ORVIK_TRY(remove_present(kept_path(in, j)));
  if (j.purge && !j.aside.empty()) ORVIK_TRY(remove_present(aside_path(in, j)));
  return settle(in, j.version);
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
  if (!j.part.empty() || (j.purge && !j.aside.empty())) log::info(in.target, "finishing the change of {}", in.name);
  ORVIK_TRY(complete(in, j));
  return pending(j.version);
}

// Writes the journal, makes the change and commits it; a cut before the commit is undone, a failure before it
// undone at once. After the commit it succeeds: what is left to remove is logged and left to the next finish.
Status change_as_one(const Installation& in, Journal j, const std::function<Status()>& change) {
  ORVIK_TRY(write_journal(in, j));
  Status changed = [&]() -> Status {
    if (!j.aside.empty()) ORVIK_TRY(file_system::move_aside(in.data_dir, aside_path(in, j), j.purge));
    ORVIK_TRY(file_system::try_create_or_err(in.data_dir));
    ORVIK_TRY(change());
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
  if (Status done = complete(in, j); !done.ok())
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

// Flushes the file system that holds `dir`: the new tree is on disk before it can become the installation.
Status flush_file_system(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return IoError::from_errno(errno, "cannot flush " + quoted_form(dir));
  return Ok();
}

}  // namespace

Installation installation_of(const Application& app) { return {app.target, app.name, app.asset_dir, app.runtime_dir}; }

Result<std::optional<std::string>> finish_reinstall(const Installation& in) {
  auto pending = finish_journal(in);
  if (!pending.ok())
    log::error(in.target, "an unfinished change of {} cannot be finished: {}", in.name, pending.error().text());
  return pending;
}

void reinstall_recorded(const Installation& in, std::string_view version) {
  auto read = read_journal(in);
  Status gone = Ok();
  if (!read.ok())
    gone = read.error();
  else if (*read && (*read)->stage == Stage::Finished && (*read)->version == version)
    gone = settle(in, "");
  if (!gone.ok())
    log::warn(in.target, "{} {} is recorded, but its journal stays: {}", in.name, version, gone.error().text());
}

Status reinstall_application(const Application& app, const Reinstall& r) {
  const Installation in = installation_of(app);
  ORVIK_TRY(package_manager::validate_version(r.version));
  // A change an earlier run left is finished first; a version it left for the record stays pending.
  auto pending = finish_reinstall(in);
  if (!pending.ok()) return pending.error();
  ORVIK_TRY(app.fetch(r.version));

  Journal j{Stage::Swapping, temp_sibling_part(), r.recorded ? r.version : "", pending->value_or(""), "", r.purge};
  const fs::path staged = staged_path(in, j);
  ORVIK_TRY(package_manager::extract_package(app.package(r.version), staged));
  Status ready = r.check(staged);
  if (ready.ok()) ready = flush_file_system(staged);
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
    auto assets = present(app.asset_dir);
    if (!assets.ok()) return assets.error();
    if (*assets) ORVIK_TRY(rename_into(app.asset_dir, kept_path(in, j)));
    return rename_into(staged, app.asset_dir);
  });
}

Status renew_data(const Installation& in, bool purge, const std::function<Status()>& prepare) {
  auto pending = finish_reinstall(in);
  if (!pending.ok()) return pending.error();
  auto aside = aside_name(in, purge);
  if (!aside.ok()) return aside.error();
  return change_as_one(in, Journal{Stage::Swapping, "", "", pending->value_or(""), *aside, purge}, prepare);
}

}  // namespace orvik::component
