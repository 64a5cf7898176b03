#include "flow.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "placement.h"
#include "platform/process.h"
#include "selfupdate/checksum_file.h"
#include "selfupdate/error_form.h"
#include "selfupdate/installation.h"
#include "selfupdate/replace_file.h"
#include "selfupdate/update_lock.h"

namespace orvik::updater {
namespace fs = std::filesystem;

Result<fs::path> check_arguments(const Args& args) {
  auto install = selfupdate::own_install_dir(args.install_dir);
  if (!install.ok()) return install.error();
  ORVIK_TRY(selfupdate::check_lock_path(*install, args.lock_path));

  const IoError not_bundle = IoError(IoErrorKind::InvalidInput, "package " + quoted_form(args.package) +
                                                                    " is not a bundle in " +
                                                                    quoted_form(*install / "tmp"));
  auto package = selfupdate::link_free(args.package, "package");
  if (!package.ok()) return package.error();
  std::error_code ec;
  if (package->parent_path() != *install / "tmp" || !is_bundle_name(*package) ||
      !fs::is_regular_file(fs::symlink_status(*package, ec)))
    return not_bundle;
  ORVIK_TRY(selfupdate::verify_sha256_hex_file(*package, selfupdate::checksum_path(*package)));
  return install;
}

Status wait_for_client(std::uint32_t pid, const Timing& timing) {
  if (platform::process::wait_for_exit(pid, timing.wait_limit, timing.wait_pause)) return Ok();
  return IoError(IoErrorKind::TimedOut, "Timed out waiting for process " + std::to_string(pid) + " to exit");
}

namespace {

// What runs of the chain that were killed left: unpack directories and their half-unpacked siblings, the
// journal's temporary sibling (in tmp/), the copy-updater step's copy of the updater (beside it). Their
// writers held the lock, which this run holds now, so they are gone.
void remove_leftover_temporaries(const fs::path& install) {
  const fs::path tmp = install / "tmp";
  const fs::path updater = install / selfupdate::updater_name();
  const auto left = [&](const fs::path& dir, const std::string& name) {
    if (dir == tmp)
      return selfupdate::is_unpack_dir_name(name) ||
             (name.rfind(".bus-cli-update-", 0) == 0 && is_temp_sibling_name(name)) ||
             is_temp_sibling_of(name, install / kJournalPath, TempSibling::Write);
    return selfupdate::is_replacement_sibling(name, updater);
  };
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (const fs::path& dir : {tmp, install})
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (left(dir, it->path().filename().string())) leftovers.push_back(it->path());
  for (const fs::path& p : leftovers) fs::remove_all(p, ec);
}

// Everything after the hand-over; `unpack_dir` is set once this run has one.
Status place_bundle(const Args& args, const fs::path& install, std::optional<fs::path>& unpack_dir) {
  ORVIK_TRY(recover(install));
  remove_leftover_temporaries(install);
  unpack_dir = install / "tmp" / extract_dir_name(::getpid(), std::chrono::system_clock::now());
  std::error_code ec;
  fs::create_directories(*unpack_dir, ec);
  if (ec) return selfupdate::about_file(IoError::from_error_code(ec), "cannot create", *unpack_dir);
  ORVIK_TRY(extract_package_archive(args.package, *unpack_dir));
  auto payload = resolve_payload_root(*unpack_dir);
  if (!payload.ok()) return payload.error();
  ORVIK_TRY(check_payload(*payload));
  ORVIK_TRY(check_payload_links(*payload, install));
  auto plan = plan_placements(*payload, install);
  if (!plan.ok()) return plan.error();
  ORVIK_TRY(check_programs_run(*payload));

  auto change = PayloadChange::stage(*payload, install, std::move(*plan));
  if (!change.ok()) return change.error();
  ORVIK_TRY(change->swap());
  ORVIK_TRY(change->commit());

  const fs::path new_updater = *payload / selfupdate::updater_name();
  auto started = selfupdate::start_detached(
      install / selfupdate::client_name(),
      {"copy-updater", "--new-updater", new_updater.string(), "--install-dir", install.string(), "--extract-dir",
       unpack_dir->string(), "--lock-path", args.lock_path.string()},
      install);
  if (!started.ok())
    return IoError(IoErrorKind::Other, "failed to spawn orvik_cli copy-updater: " + started.error().message);
  // The step holds the lock until it removes it: no second updater takes it while the step still works. The
  // step waits (its pause) before it changes anything, which leaves the hand-over its time.
  Status handed = selfupdate::hand_over_update_lock(args.lock_path, static_cast<std::uint32_t>(started->pid()),
                                                    static_cast<std::uint32_t>(::getpid()));
  if (!handed.ok()) {
    (void)started->signal(SIGKILL);
    (void)started->wait();
    return handed.error();
  }
  started->detach();
  return Ok();
}

}  // namespace

Status run(const Args& args, const Timing& timing) {
  auto install = check_arguments(args);
  if (!install.ok()) return install.error();
  ORVIK_TRY(wait_for_client(args.wait_pid, timing));
  auto own = platform::process::image_path(::getpid());
  if (!own.ok()) return own.error();
  if (!own->has_filename()) return IoError(IoErrorKind::InvalidInput, "updater: invalid self path");
  const auto self = static_cast<std::uint32_t>(::getpid());
  ORVIK_TRY(selfupdate::hand_over_update_lock(args.lock_path, self, args.wait_pid));

  std::optional<fs::path> unpack_dir;
  Status placed = place_bundle(args, *install, unpack_dir);
  if (!placed.ok()) {
    std::error_code ec;
    if (unpack_dir) fs::remove_all(*unpack_dir, ec);
    // A journal left means the installation may not be whole: the lock stays, so no new update starts before
    // the next run has finished the change.
    struct stat st {};
    if (::lstat((*install / kJournalPath).c_str(), &st) != 0)
      selfupdate::remove_update_lock_if_owned(args.lock_path, self);
  }
  return placed;
}

}  // namespace orvik::updater
