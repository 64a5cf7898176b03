#include "flow.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "checksum_file.h"
#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "placement.h"
#include "platform/process.h"
#include "self_update.h"
#include "update_lock.h"

namespace orvik::updater {
namespace fs = std::filesystem;

Result<fs::path> check_arguments(const Args& args) {
  auto install = cli::self_update::own_install_dir(args.install_dir);
  if (!install.ok()) return install.error();
  ORVIK_TRY(cli::self_update::check_lock_path(*install, args.lock_path));

  const IoError not_bundle = IoError(IoErrorKind::InvalidInput, "package " + quoted_form(args.package) +
                                                                    " is not a bundle in " +
                                                                    quoted_form(*install / "tmp"));
  auto package = cli::self_update::link_free(args.package, "package");
  if (!package.ok()) return package.error();
  std::error_code ec;
  if (package->parent_path() != *install / "tmp" || !is_bundle_name(*package) ||
      !fs::is_regular_file(fs::symlink_status(*package, ec)))
    return not_bundle;
  ORVIK_TRY(cli::verify_sha256_hex_file(*package, cli::checksum_path(*package)));
  return install;
}

Status wait_for_client(std::uint32_t pid, const Timing& timing) {
  if (platform::process::wait_for_exit(pid, timing.wait_limit, timing.wait_pause)) return Ok();
  return IoError(IoErrorKind::TimedOut, "Timed out waiting for process " + std::to_string(pid) + " to exit");
}

Status hand_over_update_lock(const fs::path& lock_path, std::uint32_t pid, std::uint32_t client) {
  // Held until the new lock is in place: a second updater reads the lock only after the first one wrote it.
  const fs::path dir = lock_path.has_parent_path() ? lock_path.parent_path() : fs::path(".");
  UniqueFd serial(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!serial.valid()) return IoError::from_errno(errno);
  while (::flock(serial.get(), LOCK_EX) != 0)
    if (errno != EINTR) return IoError::from_errno(errno);

  auto bytes = read_file_bytes(lock_path);
  if (!bytes.ok()) return bytes.error();
  if (!is_valid_utf8(*bytes)) return IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  nlohmann::json old;
  try {
    old = nlohmann::json::parse(text::trim(*bytes));
  } catch (const nlohmann::json::exception& e) {
    return IoError(IoErrorKind::InvalidData, "update lock " + quoted_form(lock_path) + ": " + e.what());
  }
  std::int64_t started = 0;
  std::optional<std::uint32_t> owner;
  if (old.is_object()) {
    auto it = old.find("started_unix");
    if (it != old.end() && it->is_number_integer() &&
        (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
      started = it->get<std::int64_t>();
    auto o = old.find("owner_pid");
    if (o != old.end() && o->is_number_unsigned() && o->get<std::uint64_t>() <= UINT32_MAX)
      owner = static_cast<std::uint32_t>(o->get<std::uint64_t>());
  }
  if (owner && *owner != client && *owner != 0 && platform::process::process_running(*owner))
    return cli::lock_held(lock_path, {*owner, started});
  return write_file_atomic(lock_path, cli::lock_text({pid, started}));
}

namespace {

// The lock goes when it still names this updater.
void release_update_lock(const fs::path& lock_path, std::uint32_t self) {
  auto bytes = read_file_bytes(lock_path);
  if (!bytes.ok()) return;
  auto lock = cli::parse_lock(*bytes);
  if (lock.ok() && lock->owner_pid == self) (void)cli::remove_update_lock(lock_path);
}

// Unpack directories of runs that were killed, and their half-unpacked siblings.
void remove_leftover_unpack_dirs(const fs::path& tmp) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (cli::self_update::is_unpack_dir_name(name) ||
        (name.rfind(".bus-cli-update-", 0) == 0 && is_temp_sibling_name(name)))
      leftovers.push_back(it->path());
  }
  for (const fs::path& p : leftovers) fs::remove_all(p, ec);
}

// Everything after the hand-over; `unpack_dir` is set once this run has one.
Status place_bundle(const Args& args, const fs::path& install, std::optional<fs::path>& unpack_dir) {
  ORVIK_TRY(recover(install));
  remove_leftover_unpack_dirs(install / "tmp");
  unpack_dir = install / "tmp" / extract_dir_name(::getpid(), std::chrono::system_clock::now());
  std::error_code ec;
  fs::create_directories(*unpack_dir, ec);
  if (ec) return IoError::from_error_code(ec);
  ORVIK_TRY(extract_package_archive(args.package, *unpack_dir));
  auto payload = resolve_payload_root(*unpack_dir);
  if (!payload.ok()) return payload.error();
  ORVIK_TRY(check_payload(*payload));
  auto placements = plan_placements(*payload, install);
  if (!placements.ok()) return placements.error();
  ORVIK_TRY(check_programs_run(*payload));

  auto change = PayloadChange::stage(*payload, install, *placements);
  if (!change.ok()) return change.error();
  ORVIK_TRY(change->swap());
  ORVIK_TRY(change->commit());

  const fs::path new_updater = *payload / cli::self_update::updater_name();
  auto started = cli::self_update::start_detached(
      install / cli::self_update::client_name(),
      {"copy-updater", "--new-updater", new_updater.string(), "--install-dir", install.string(), "--extract-dir",
       unpack_dir->string(), "--lock-path", args.lock_path.string()},
      install);
  if (!started.ok())
    return IoError(IoErrorKind::Other, "failed to spawn orvik_cli copy-updater: " + started.error().message);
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
  ORVIK_TRY(hand_over_update_lock(args.lock_path, self, args.wait_pid));

  std::optional<fs::path> unpack_dir;
  Status placed = place_bundle(args, *install, unpack_dir);
  if (!placed.ok()) {
    std::error_code ec;
    if (unpack_dir) fs::remove_all(*unpack_dir, ec);
    // A journal left means the installation may not be whole: the lock stays, so no new update starts before
    // the next run has finished the change.
    struct stat st {};
    if (::lstat((*install / kJournalPath).c_str(), &st) != 0) release_update_lock(args.lock_path, self);
  }
  return placed;
}

}  // namespace orvik::updater
