// A reinstall as one change: whatever the moment a kill, a power cut or the stop's bound cuts it, the
// component is found wholly as it was (its assets, its data and the files beside the data: credentials and
// settings) or wholly new, and the version a record outside its files holds (the core application's, in the
// configuration) agrees with the files.
//
// An application (the core application, the web application) gets new assets: nothing is changed before
// the package is fetched and verified, unpacked into a staged sibling of the asset directory
// (".<name>.staged-<part>") and that tree found whole by the application's check; only then does the change
// begin (a running application is stopped). A component whose assets stay (Redis, the broker, PostgreSQL)
// gets new data only.
//
// Then a journal beside the asset directory (".<name>.journal") names the change, "swapping", and what was
// there when it began: the data directory is moved aside (to its backup, or for a purge to a temporary
// sibling) and made again, the files beside it moved to kept siblings (".<file>.kept-<part>"), the component
// prepared, and (an application) its old assets renamed to ".<name>.kept-<part>" and the staged tree into
// their place. Once all of that is on disk, rewriting the journal "finished" commits the change; what was
// purged and the files kept beside the data are removed after it. The kept tree stays, named by the finished
// journal, until the next finish_reinstall (the next start, or the component's next change, while it still
// runs): the change ends, and a stopped application can start again, without waiting for its removal.
//
// finish_reinstall reads a journal that a cut run left: "swapping" is undone (the old assets, data and files
// go back into their places, what the change made is removed, the staged tree last), "finished" is
// completed. A journal that names a version the record may not hold yet then stays, finished, until
// reinstall_recorded; otherwise it goes. It runs at start-up before anything looks at the component's files
// and before the leftover sweep (which leaves the siblings journal_needs names), and before every change.
// An undo that fails leaves the journal: the next start tries again, and each step looks at what is there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "component/installation.h"

namespace orvik::component {

// Where a change of a component's installation works.
struct Installation {
  const char* target;  // the component's log target
  std::string name;    // names the journal and the siblings
  std::filesystem::path asset_dir;
  std::filesystem::path data_dir;  // what a reinstall backs up (or purges) and makes again
  // Files beside the data directory (names in its parent) that the new data comes with: put back with the
  // old data when the change is undone, and removed with the kept tree when it is finished.
  std::vector<std::string> beside = {};
};

Installation installation_of(const Application& app);

struct Reinstall {
  std::string version;  // names the package; checked before anything is fetched
  bool purge = false;   // the runtime data is removed, not backed up
  // A record outside the files names the installed version: the journal stays until reinstall_recorded.
  bool recorded = false;
  // Whether an unpacked tree holds what the application needs (its files found, with their trace lines).
  std::function<Status(const std::filesystem::path& tree)> check;
  // The new, empty runtime directory and the dependency prepared for the new tree, which still stands at
  // `tree` (the asset directory's path is where it will be).
  std::function<Status(const std::filesystem::path& tree)> prepare;
  // Once the new tree is judged, before anything is changed: what the change begins with (the running
  // application stopped, component/running_change.h). Its failure leaves the application as it was.
  std::function<Status()> begin = [] { return Ok(); };
};

// The application's reinstall above. A failure before the commit leaves the application as it was (the
// error is the step's; when the old files cannot all be put back, that is said too, and the journal stays
// for the next start). Once committed it succeeds, leaving the kept tree to the next finish_reinstall (and
// anything else it cannot remove, logged, for remove_leftovers to answer).
Status reinstall_application(const Application& app, const Reinstall& reinstall);

// The data of a component whose assets stay renewed as one change: the data directory set aside and made
// again, then `prepare`. A failure of `prepare` puts the data back (as reinstall_application does).
Status renew_data(const Installation& installation, bool purge, const std::function<Status()>& prepare);

// Undoes or completes what a journal names (see above). The version the record must hold for the files now
// in place, when a journal says it may not hold it yet; none otherwise. A journal that cannot be read is
// InvalidData "reinstall journal <path>: <why>", and nothing is changed. A failure is logged at error.
Result<std::optional<std::string>> finish_reinstall(const Installation& installation);

// The record holds `version`: a finished journal naming it no longer names it, and goes unless it still names
// a kept tree (a failure is logged at warn).
void reinstall_recorded(const Installation& installation, std::string_view version);

// After a change was answered by its component (started again when it ran): what its finished journal still
// names beside the data (the data it purged, the files it kept beside the data) removed, as the commit tried
// to; the kept tree stays for the next finish. Ok when none of that is left. Else the error (logged) names the
// journal and what it names, which the next start or change of the component removes: the change's answer.
Status remove_leftovers(const Installation& installation);

// Before an uninstall removes a component's files (the component stopped): its journal finished (an
// unfinished change undone, a kept tree and whatever else it names removed) and removed, with a version it
// kept for the record. A failure is "<name> is not uninstalled: <why>", naming the journal and what it names,
// which stay for the next start or change to finish; the uninstall then removes nothing.
Status finish_for_uninstall(const Installation& installation);

// Before a reinstall, while nothing is stopped or fetched: a journal that cannot be read refuses it with
// InvalidData "reinstall journal <path>: <why>; ..." saying what to do, unless `force`, which renames the
// journal to ".<name>.journal.unreadable-<YYYYMMDDhhmmss>" (logged at warn) and lets the change go on. What
// that journal may name stays where it is, and journal_needs keeps it from the sweep until a person removes
// the renamed journal. A readable journal (or none) passes: the reinstall finishes it first.
Status check_journal(const Installation& installation, bool force);

// For start-up's leftover sweep: while the component has a journal (or one set aside as unreadable, or
// whether it has one cannot be told), the asset directory, the data directory and the files beside it,
// whose temporary siblings the journal may name; none otherwise.
std::vector<std::filesystem::path> journal_needs(const Installation& installation);

}  // namespace orvik::component
