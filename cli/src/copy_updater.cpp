/*
 * Checks every path handed to copy-updater before changing anything, then waits, puts the new
 * updater over the installed one, removes the unpack directory and finally the update lock.
 * check_paths resolves the install directory and the link-free forms of extract-dir and
 * new-updater into a Checked; run_copy_updater then works only on those resolved paths, while the
 * lock path is used as given. A failed check returns before the pause, so nothing is touched.
 */
#include "copy_updater.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "selfupdate/error_form.h"
#include "selfupdate/installation.h"
#include "selfupdate/replace_file.h"
#include "selfupdate/update_lock.h"

namespace orvik::cli {
namespace fs = std::filesystem;

namespace {

IoError invalid(const std::string& message) { return IoError(IoErrorKind::InvalidInput, message); }

struct Checked {
  fs::path install, extract_dir, new_updater;
};

Result<Checked> check_paths(const CopyUpdaterArgs& args) {
  // A path ending in a separator has no file name; this is refused before the name comparison
  // further down.
  if (!args.new_updater.has_filename()) return invalid("new-updater path has no file name");
  auto install = selfupdate::own_install_dir(args.install_dir);
  if (!install.ok()) return install.error();

  const IoError not_unpack_dir = invalid("extract-dir " + quoted_form(args.extract_dir) +
                                         " is not an unpack directory in " + quoted_form(*install / "tmp"));
  auto extract = selfupdate::link_free(args.extract_dir, "extract-dir");
  if (!extract.ok()) return extract.error();
  std::error_code ec;
  // The parent must equal install/tmp exactly, and symlink_status makes a link to a directory
  // count as no directory; a status error leaves is_directory false, so the path is refused.
  if (extract->parent_path() != *install / "tmp" || !selfupdate::is_unpack_dir_name(extract->filename().string()) ||
      !fs::is_directory(fs::symlink_status(*extract, ec)))
    return not_unpack_dir;

  const IoError not_updater = invalid("new-updater " + quoted_form(args.new_updater) + " is not a file " +
                                      selfupdate::updater_name() + " below " + quoted_form(*extract));
  if (args.new_updater.filename() != selfupdate::updater_name()) return not_updater;
  auto updater = selfupdate::link_free(args.new_updater, "new-updater");
  if (!updater.ok()) return updater.error();
  const fs::path inside = updater->lexically_relative(*extract);
  // An empty relative path means unrelated roots, a leading ".." means outside extract-dir, and
  // "." means extract-dir itself: with extract /i/tmp/x, /i/tmp/x/a/updater gives "a/updater" and
  // passes, /i/tmp/updater gives "../updater" and is refused.
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == "." ||
      !fs::is_regular_file(fs::symlink_status(*updater, ec)))
    return not_updater;

  ORVIK_TRY(selfupdate::check_lock_path(*install, args.lock_path));
  return Checked{*install, *extract, *updater};
}

}  // namespace

Status run_copy_updater(const CopyUpdaterArgs& args, std::chrono::milliseconds pause) {
  auto checked = check_paths(args);
  if (!checked.ok()) return checked.error();
  std::this_thread::sleep_for(pause);
  ORVIK_TRY(selfupdate::replace_file(checked->new_updater, checked->install / selfupdate::updater_name()));
  std::error_code ec;
  // On failure the run returns here, so the lock is left in place.
  fs::remove_all(checked->extract_dir, ec);
  if (ec) return selfupdate::about_file(IoError::from_error_code(ec), "cannot remove", checked->extract_dir);
  return selfupdate::remove_update_lock(args.lock_path);
}

}  // namespace orvik::cli
