#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "client_logger.h"
#include "common/atomic_file.h"
#include "common/dir_entries.h"
#include "common/path_text.h"
#include "common/signal_cleanup.h"
#include "common/text.h"
#include "control_client.h"
#include "service_actions.h"
#include "json_record.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "package_manager/package_manager.h"
#include "package_manager/remote_settings.h"
#include "package_manager/zip_extract.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "selfupdate/checksum_file.h"
#include "selfupdate/error_form.h"
#include "selfupdate/installation.h"
#include "selfupdate/update_lock.h"

namespace orvik::cli {
namespace fs = std::filesystem;

namespace {

using Printed = std::optional<std::string>;

constexpr int kDownloadAttempts = 3;

// What the branches share: the checked arguments and the latest version.
struct UpdateRun {
  const UpdateArgs& args;
  std::string os;
  std::string latest;
};

// Versions name files and addresses.
Status check_latest_version(const std::string& version) {
  Status rule = package_manager::validate_version(version);
  if (rule.ok() && version.size() <= kMaxVersionLength) return Ok();
  const std::string why = rule.ok() ? "it is longer than " + std::to_string(kMaxVersionLength) + " characters"
                                    : rule.error().message;
  return IoError(IoErrorKind::InvalidData, "unusable version from update service: " + why);
}

constexpr std::string_view kDispatcherPrefix = "dispatcher_";
constexpr std::string_view kBundlePrefix = "orvik-bus-cli_";
constexpr std::string_view kChecksumSuffix = ".checksum";

// Whether `name` is one this client gives a package it downloads: <prefix><version>.zip.
bool is_package_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view zip = ".zip";
  if (name.size() <= prefix.size() + zip.size() || !name.starts_with(prefix) || !name.ends_with(zip)) return false;
  return check_latest_version(std::string(name.substr(prefix.size(), name.size() - prefix.size() - zip.size()))).ok();
}

// The package whose download (of the package itself or of its checksum file) writes the partial file `name`.
std::optional<std::string> package_of_part(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kMarkAndPart = std::string_view(".part-XXXXXX").size();
  if (name.size() <= 1 + kMarkAndPart || name.front() != '.') return std::nullopt;
  std::string target(name.substr(1, name.size() - 1 - kMarkAndPart));
  if (!is_temp_sibling_of(name, target, TempSibling::Download)) return std::nullopt;
  if (target.ends_with(kChecksumSuffix)) target.resize(target.size() - kChecksumSuffix.size());
  if (!is_package_name(target, prefix)) return std::nullopt;
  return target;
}

// What a download of this client cut by SIGKILL left in `dir`, for the packages named <prefix><version>.zip:
// partial files that no run writes any more, and checksum files whose package is missing (the checksum file
// is fetched first; no reader takes one alone). Nothing else, and nothing through a link: entries are removed
// in the directory as listed. A failure is logged and the download goes on.
void remove_cut_downloads(const fs::path& dir, std::string_view prefix) {
  // The directory the run downloads to, reached as the download reaches it.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto names = d.valid() ? dir_entries(d.get()) : Result<std::vector<std::string>>(IoError::from_errno(errno));
  if (!names.ok()) {
    log::warn(kTarget, "cannot look for cut downloads in {}: {}", quoted_form(dir), names.error().text());
    return;
  }
  const auto removed = [&](const std::string& name, const Result<bool>& gone) {
    if (!gone.ok())
      log::warn(kTarget, "cannot remove {} of a cut download: {}", quoted_form(dir / name), gone.error().text());
    else if (*gone)
      log::info(kTarget, "removed {} of a cut download", quoted_form(dir / name));
  };
  std::set<std::string> written;  // packages a run still downloads
  std::vector<std::string> checksums;
  for (const std::string& name : *names) {
    if (auto package = package_of_part(name, prefix)) {
      auto gone = package_manager::remove_abandoned_part(d.get(), name);
      removed(name, gone);
      if (gone.ok() && !*gone) written.insert(*package);
    } else if (name.ends_with(kChecksumSuffix) &&
               is_package_name(std::string_view(name).substr(0, name.size() - kChecksumSuffix.size()), prefix)) {
      checksums.push_back(name);
    }
  }
  for (const std::string& name : checksums) {
    const std::string package = name.substr(0, name.size() - kChecksumSuffix.size());
    struct stat st {};
    if (written.count(package) != 0 || ::fstatat(d.get(), package.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      continue;
    if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    removed(name, ::unlinkat(d.get(), name.c_str(), 0) == 0 ? Result<bool>(true) : IoError::from_errno(errno));
  }
}

package_manager::DownloadOptions answer_sized(package_manager::DownloadOptions options) {
  options.max_bytes = kMaxAnswerBytes;
  return options;
}

// A package that fails its check, or whose download failed, is removed with its checksum file: refused bytes
// never pile up in the installation or its tmp. A checksum file that could not be fetched for another reason
// than a bound (an unreachable repository) leaves what was there.
Status refuse_package(const IoError& error, const fs::path& package) {
  (void)package_manager::discard_download(package, selfupdate::checksum_path(package));
  return error;
}
Status fetch_failed(const IoError& error, const fs::path& package) {
  return package_manager::final_download_error(error) ? refuse_package(error, package) : Status(error);
}

Result<Printed> update_core(const UpdateRun& run) {
  if (run.args.download_only) return Printed("true");
  auto answer = request_reinit_w_version("orvik-core", run.latest, true, false);
  if (!answer.ok()) return answer.error();
  return Printed("true");
}

Result<Printed> update_dispatcher(const UpdateRun& run) {
  const std::string dir_text(text::trim(run.args.install_dir.value_or("")));
  if (dir_text.empty()) return IoError(IoErrorKind::InvalidInput, "dispatcher update requires --install-dir");
  const fs::path install_dir = dir_text;
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return IoError::from_error_code(ec);
  remove_cut_downloads(install_dir, kDispatcherPrefix);

  const fs::path package = install_dir / (std::string(kDispatcherPrefix) + run.latest + ".zip");
  auto url = build_dispatcher_package_url(run.latest, run.os);
  if (!url.ok()) return url.error();
  ORVIK_TRY(download_package_with_sha256_checksum(*url, package));
  if (run.args.download_only) return Printed("true");

  // 0 and values no process can have are taken as no id at all.
  const auto pid = run.args.process_id ? platform::process::valid_pid(*run.args.process_id) : std::nullopt;
  if (!pid) return IoError(IoErrorKind::InvalidInput, "dispatcher full update requires --process-id");
  ORVIK_TRY(wait_for_process_exit(static_cast<std::uint32_t>(*pid)));
  ORVIK_TRY(package_manager::extract_zip_archive(package, install_dir));
  ORVIK_TRY(restart_launcher(install_dir));
  return Printed("true");
}

// The bundle from the work directory when it is there and matches its checksum file (which is fetched when
// missing), else downloaded with its checksum file. A cached bundle that fails its check is removed with its
// checksum file, so the next run downloads it again.
Status obtain_verified_bundle(const std::string& url, const fs::path& package) {
  if (!text::exists_quiet(package)) return download_package_with_sha256_checksum(url, package);
  const fs::path checksum = selfupdate::checksum_path(package);
  if (!text::exists_quiet(checksum)) {
    auto fetched = download_file(url + ".checksum", checksum, package_manager::checksum_file_options({}));
    if (!fetched.ok()) return fetch_failed(fetched.error(), package);
  }
  Status verified = selfupdate::verify_sha256_hex_file(package, checksum);
  if (!verified.ok()) return refuse_package(verified.error(), package);
  return Ok();
}

// The client's own bundle: a verified package in <install>/tmp, the service asked to stop, the lock written
// for this process, and the updater started to finish once this process has ended.
Result<Printed> update_self(const UpdateRun& run) {
  const std::string dir_text(text::trim(run.args.install_dir.value_or("")));
  if (dir_text.empty()) return IoError(IoErrorKind::InvalidInput, "orvik-bus-cli update requires --install-dir");
  const fs::path given_dir = dir_text;
  std::error_code ec;
  fs::create_directories(given_dir, ec);
  if (ec) return selfupdate::about_file(IoError::from_error_code(ec), "cannot create", given_dir);
  // Whatever stands at tmp already (a link too) is left for the check below to judge.
  if (!fs::exists(fs::symlink_status(given_dir / "tmp", ec)) && !fs::create_directory(given_dir / "tmp", ec) && ec)
    return selfupdate::about_file(IoError::from_error_code(ec), "cannot create", given_dir / "tmp");
  // Canonical before anything is written: the updater is handed these paths.
  const fs::path install = fs::canonical(given_dir, ec);
  if (ec) return selfupdate::about_file(IoError::from_error_code(ec), "cannot read", given_dir);
  const fs::path lock = install / selfupdate::kUpdateLockPath;
  // What the updater will refuse is refused here, before the service is asked to stop or anything is written.
  ORVIK_TRY(selfupdate::check_lock_path(install, lock));
  ORVIK_TRY(selfupdate::check_update_lock_for_new_work(lock));
  remove_cut_downloads(install / "tmp", kBundlePrefix);

  const fs::path package = install / "tmp" / orvik_bus_cli_package_filename(run.latest);
  auto url = build_orvik_bus_cli_package_url(run.latest, run.os);
  if (!url.ok()) return url.error();
  if (run.args.download_only) {
    ORVIK_TRY(download_package_with_sha256_checksum(*url, package));
    return Printed("true");
  }
  ORVIK_TRY(obtain_verified_bundle(*url, package));
  // Nothing to wait for once the service is asked to stop: the writers' turn is held from here on.
  auto turn = selfupdate::take_writers_turn(lock);
  if (!turn.ok()) return turn.error();
  ORVIK_TRY(stop_orvik_bus_service_for_update());

  // By the path as given: "." gives "./updater", never a PATH search.
  const fs::path updater = given_dir / selfupdate::updater_name();
  struct stat st {};
  if (::stat(updater.c_str(), &st) != 0)
    return IoError(IoErrorKind::NotFound, "updater not found at " + plain_form(updater) +
                                              ". Place updater next to orvik_cli before applying this update.");
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (Status written = selfupdate::write_update_lock(*turn, lock, pid); !written.ok()) {
    // Made by another run since the check: its answer says why.
    if (written.error().kind == IoErrorKind::AlreadyExists) ORVIK_TRY(selfupdate::check_update_lock_for_new_work(lock));
    return written.error();
  }
  auto started = selfupdate::start_detached(
      updater, {"--package", package.string(), "--install-dir", install.string(), "--wait-pid", std::to_string(pid),
                "--lock-path", lock.string()},
      install);
  if (!started.ok()) {
    (void)selfupdate::remove_update_lock(lock);
    return IoError(IoErrorKind::Other, "failed to spawn updater: " + started.error().message);
  }
  started->detach();  // it waits for this process to end
  return Printed();
}

struct Branch {
  const char* name;
  Result<Printed> (*run)(const UpdateRun&);
};
constexpr std::array<Branch, 3> kBranches{{
    {"orvik-bus-cli", update_self},
    {"dispatcher", update_dispatcher},
    {"orvik-core", update_core},
}};

// The os as the update service and the repository name it.
Result<std::string> checked_os(const std::string& given) {
  std::string os = text::ascii_lower(text::trim(given));
  if (os == "windows") return os;
  if (os == "linux")
    return IoError(IoErrorKind::Unsupported,
                   "linux updates require running orvik_cli on Linux (distro and release are read from /etc/os-release)");
  return IoError(IoErrorKind::InvalidInput, "os must be windows or linux");
}

}  // namespace

Result<std::optional<std::string>> request_update(const UpdateArgs& args) {
  // A download that a signal cuts leaves nothing.
  signal_cleanup::remove_on_fatal_signals();
  const std::string_view name = text::trim(args.name);
  const Branch* branch = nullptr;
  for (const Branch& b : kBranches)
    if (name == b.name) branch = &b;
  if (branch == nullptr)
    return IoError(IoErrorKind::InvalidInput, "Only dispatcher, orvik-core, and orvik-bus-cli are supported");
  auto os = checked_os(args.os);
  if (!os.ok()) return os.error();

  auto latest = fetch_support_latest_version(branch->name, *os);
  if (!latest.ok()) return latest.error();
  const std::string_view current = text::trim(args.current_version.value_or(""));
  if (current.empty() && name == "dispatcher")
    return IoError(IoErrorKind::InvalidInput, "dispatcher update requires --current-version");
  if (!current.empty() && current == *latest) return IoError(IoErrorKind::Other, "Already latest");
  return branch->run(UpdateRun{args, *os, *latest});
}

Result<std::string> fetch_support_latest_version(const std::string& name, const std::string& os) {
  auto service = settings::update_service_url();
  if (!service.ok()) return service.error();
  net::Request request;
  request.url = net::with_query(*service, {{"name", name}, {"os", os}});
  const package_manager::DownloadOptions limits = answer_sized({});
  request.connect_timeout = limits.connect_timeout;
  request.low_speed_limit = limits.low_speed_limit;
  request.low_speed_time = limits.low_speed_time;
  request.max_body_bytes = limits.max_bytes;
  request.user_agent = "orvik_cli";
  net::Reply reply = net::perform(request);
  if (reply.error) return IoError(IoErrorKind::Other, reply.error->text());
  if (reply.status < 200 || reply.status > 299)
    return IoError(IoErrorKind::Other, "Failed to fetch latest version. HTTP status " + net::status_text(reply.status));
  auto latest = parse_latest_version(reply.body);
  if (!latest.ok()) return latest.error();
  ORVIK_TRY(check_latest_version(*latest));
  return latest;
}

Result<std::string> parse_latest_version(std::string_view answer) {
  if (auto field = one_text_field(std::string(answer), "version")) {
    const std::string_view version = text::trim(*field);
    if (!version.empty()) return std::string(version);
  }
  std::string_view bare = text::trim(answer);
  while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
  if (bare.empty()) return IoError(IoErrorKind::InvalidData, "Empty version response from update service");
  return std::string(bare);
}

Result<std::string> download_file(const std::string& url, const fs::path& destination,
                                  const package_manager::DownloadOptions& options) {
  IoError last(IoErrorKind::Other, "");
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    auto fetched = package_manager::fetch_to_file(url, destination, options);
    if (!fetched.ok()) return fetched.error();
    if (fetched->stored()) return fetched->sha256;
    last = fetched->failure ? IoError(IoErrorKind::Other, fetched->failure->text())
                            : IoError(IoErrorKind::Other,
                                      "Failed to download package. HTTP status " + net::status_text(fetched->status));
  }
  return last;
}

Status download_package_with_sha256_checksum(const std::string& url, const fs::path& destination,
                                             const package_manager::DownloadOptions& options) {
  // The checksum file first: one that cannot be used refuses the package before a byte of it is written.
  const fs::path checksum = selfupdate::checksum_path(destination);
  auto fetched = download_file(url + ".checksum", checksum, package_manager::checksum_file_options(options));
  if (!fetched.ok()) return fetch_failed(fetched.error(), destination);
  // From here until both files agree a signal that ends the run takes both with it.
  signal_cleanup::RemovalGuard checksum_guard(checksum), package_guard(destination);
  auto expected = selfupdate::listed_digest(checksum);
  if (!expected.ok()) return refuse_package(expected.error(), destination);
  auto digest = download_file(url, destination, options);
  // A checksum file without its package is of no use to any run.
  if (!digest.ok()) return refuse_package(digest.error(), destination);
  // The package was hashed while it streamed to disk.
  Status matched = selfupdate::compare_digests(destination, checksum, *expected, *digest);
  if (!matched.ok()) return refuse_package(matched.error(), destination);
  checksum_guard.release();
  package_guard.release();
  return Ok();
}

std::string orvik_bus_cli_package_filename(const std::string& version) {
  return std::string(kBundlePrefix) + std::string(text::trim(version)) + ".zip";
}

Result<std::string> build_orvik_bus_cli_package_url(const std::string& version, const std::string& os) {
  if (os != "windows" && os != "linux") return IoError(IoErrorKind::InvalidInput, "os must be windows or linux");
  auto base = settings::repository_url();
  if (!base.ok()) return base.error();
  return package_manager::windows_address(*base, orvik_bus_cli_package_filename(version), std::string("orvik-bus-cli"));
}

Result<std::string> build_dispatcher_package_url(const std::string& version, const std::string& os) {
  if (os != "windows" && os != "linux") return IoError(IoErrorKind::InvalidInput, "os must be windows or linux");
  auto base = settings::repository_url();
  if (!base.ok()) return base.error();
  return package_manager::windows_address(*base, std::string(kDispatcherPrefix) + version + ".zip",
                                          std::string("dispatcher"));
}

Status wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  if (platform::process::wait_for_exit(pid, limit, pause)) return Ok();
  return IoError(IoErrorKind::TimedOut, "Process " + std::to_string(pid) + " has not exited within 2 minutes");
}

Status restart_launcher(const fs::path& install_dir) {
  const fs::path launcher = install_dir / platform::paths::exe_name("Launcher");
  struct stat st {};
  if (::stat(launcher.c_str(), &st) != 0)
    return IoError(IoErrorKind::NotFound,
                   platform::paths::exe_name("Launcher") + " not found at " + plain_form(launcher));
  // Absolute: a relative program path would be looked up again from inside its working directory.
  std::error_code ec;
  const fs::path dir = fs::absolute(install_dir, ec);
  if (ec) return IoError::from_error_code(ec);
  platform::process::SpawnOptions options;
  options.program = dir / launcher.filename();
  options.working_dir = dir;
  options.stdout_mode = options.stderr_mode = platform::process::Stdio::File;
  options.stdout_file = options.stderr_file = dir / "launcher.log";
  options.new_session = true;
  auto child = platform::process::spawn(options);
  if (!child.ok()) return IoError(IoErrorKind::Other, child.error().message);
  child->detach();  // it outlives the client
  return Ok();
}

}  // namespace orvik::cli
