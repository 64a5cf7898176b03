#include "flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "checksum_file.h"
#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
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

Status hand_over_update_lock(const fs::path& lock_path, std::uint32_t pid) {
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
  if (old.is_object()) {
    auto it = old.find("started_unix");
    if (it != old.end() && it->is_number_integer() &&
        (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
      started = it->get<std::int64_t>();
  }
  return write_file_atomic(lock_path, cli::lock_text({pid, started}));
}

Status run(const Args& args, const Timing& timing) {
  auto install = check_arguments(args);
  if (!install.ok()) return install.error();
  ORVIK_TRY(wait_for_client(args.wait_pid, timing));
  auto own = platform::process::image_path(::getpid());
  if (!own.ok()) return own.error();
  if (!own->has_filename()) return IoError(IoErrorKind::InvalidInput, "updater: invalid self path");
  const std::string own_name = own->filename().string();
  const auto self = static_cast<std::uint32_t>(::getpid());
  ORVIK_TRY(hand_over_update_lock(args.lock_path, self));

  const fs::path unpack_dir = *install / "tmp" / extract_dir_name(::getpid(), std::chrono::system_clock::now());
  std::error_code ec;
  fs::create_directories(unpack_dir, ec);
  if (ec) return IoError::from_error_code(ec);
  ORVIK_TRY(extract_package_archive(args.package, unpack_dir));
  auto payload = resolve_payload_root(unpack_dir);
  if (!payload.ok()) return payload.error();
  ORVIK_TRY(check_payload(*payload));
  ORVIK_TRY(copy_payload_to_install_skip_root_updater(*payload, *install, own_name, timing.copy));

  const fs::path new_updater = *payload / cli::self_update::updater_name();
  if (!text::exists_quiet(new_updater))
    return IoError(IoErrorKind::NotFound, "new updater not found in package at " + plain_form(new_updater));
  auto started = cli::self_update::start_detached(
      *install / cli::self_update::client_name(),
      {"copy-updater", "--new-updater", new_updater.string(), "--install-dir", install->string(), "--extract-dir",
       unpack_dir.string(), "--lock-path", args.lock_path.string()},
      *install);
  if (!started.ok())
    return IoError(IoErrorKind::Other, "failed to spawn orvik_cli copy-updater: " + started.error().message);
  return Ok();
}

}  // namespace orvik::updater
