/*
 * Fetches a package and its checksum file from the repository into a process-wide download
 * directory, checks the package against the checksum, and then unpacks, copies or deletes it
 * there. Every entry point rebuilds its paths from download_location() and a name that
 * validate_package_name has passed. Until set_download_location succeeds, that directory is empty,
 * so files land in the working directory. download_package builds a fetch closure for the OS over
 * download(), which retries up to kMaxAttempts times. It fetches the checksum file before the
 * package and compares the digest the download returned with the checksum text. A refused or
 * bounded-out download removes both files.
 */
#include "package_manager/package_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"
#include "package_manager/remote_settings.h"
#include "package_manager/unpack.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::package_manager {
namespace fs = std::filesystem;

namespace {

// Guards g_location: set_download_location writes it and download_location copies it out, possibly
// from different threads.
std::mutex g_location_mu;
std::string g_location;  // DOWNLOAD_LOCATION

// The number of GET attempts per address in download(); an error that final_download_error accepts
// ends the loop sooner.
constexpr int kMaxAttempts = 4;

// An empty location means no directory was set, so the bare file name is used, relative to the
// working directory; location "/srv/tmp" and file "a.zip" give "/srv/tmp/a.zip".
fs::path in_download_dir(const std::string& location, const std::string& file) {
  return location.empty() ? fs::path(file) : fs::path(location) / file;
}

// Compares an actual digest (upper-case hex) with the text of a checksum file, which the repository wrote.
Status digest_matches(const std::string& actual, const std::string& checksum_text) {
  // Both sides are upper-case hex with no surrounding white space, so a checksum file holding
  // "ab12\n" matches the digest "AB12".
  if (actual == checksum_text_digest(checksum_text)) return Ok();
  log::trace(kTarget, "file hash does not equal checksum {} != {}", actual,
             logged_text(text::ascii_upper(checksum_text)));
  return IoError(IoErrorKind::Other, "mismatched hash values");
}

// The same with the content of a checksum file.
Status compare_digest(const std::string& actual, const fs::path& checksum_file) {
  // The checksum file is read with the kChecksumFileMaxBytes bound, so an oversized file is
  // refused instead of loaded whole.
  auto text = file_system::checked_text(checksum_file, read_checksum_file(checksum_file));
  if (!text.ok()) return text.error();
  return digest_matches(actual, *text);
}

bool is_zip_name(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // Only the last extension counts, in any case: "A.ZIP" and "p.tar.zip" are zip; "p.zip.gz", a
  // name with no dot and a trailing dot are not.
  return text::ascii_lower(name.substr(dot + 1)) == "zip";
}

}  // namespace

std::string checksum_text_digest(std::string_view content) { return text::ascii_upper(text::trim(content)); }

DownloadOptions checksum_file_options(DownloadOptions options) {
  // This only ever lowers the bound: a caller's smaller max_bytes stays, and a larger one is cut
  // to kChecksumFileMaxBytes.
  options.max_bytes = std::min<std::uint64_t>(options.max_bytes, kChecksumFileMaxBytes);
  return options;
}

Result<std::string> read_checksum_file(const fs::path& checksum_file) {
  return read_file_bytes(checksum_file, kChecksumFileMaxBytes);
}

Status discard_download(const fs::path& file, const fs::path& checksum_file) {
  Status result = Ok();
  // Both files are always tried, even after one fails; ENOENT counts as already removed, and only
  // the first other error is kept.
  for (const fs::path& p : {file, checksum_file}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && result.ok())
      result = IoError::from_errno(errno, "cannot remove " + quoted_form(p));
  }
  return result;
}

Status set_download_location(const fs::path& base) {
  std::error_code ec;
  // canonical requires <base>/tmp to exist and resolves links, so the stored text is absolute; on
  // any error the previous location stays.
  fs::path canon = fs::canonical(base / "tmp", ec);
  if (ec) return IoError::from_error_code(ec);
  std::string text = canon.string();
  if (!is_valid_utf8(text)) return IoError(IoErrorKind::InvalidData, "download location is not valid unicode");
  // The lock is taken only for the store, after every check, so a failed call never clears a
  // location already set.
  std::lock_guard<std::mutex> lock(g_location_mu);
  g_location = std::move(text);
  return Ok();
}

std::string download_location() {
  std::lock_guard<std::mutex> lock(g_location_mu);
  return g_location;
}

namespace {

bool safe_name_text(std::string_view name) {
  // Every character must come from the set and ".." must not appear anywhere. A name can therefore
  // hold no path separator and never climb out of the download directory. Even "a..b" is refused.
  return !name.empty() && name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // Not std::isalnum: its answer depends on the locale.
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                  c == '_' || c == '+' || c == '-';
         });
}

}  // namespace

Status validate_package_name(std::string_view name) {
  if (!safe_name_text(name)) return IoError(IoErrorKind::InvalidInput, "invalid package name " + logged_quoted(name));
  return Ok();
}

Status validate_version(std::string_view version) {
  if (safe_name_text(version)) return Ok();
  return IoError(IoErrorKind::InvalidInput, "invalid version " + logged_quoted(version) +
                                                ": only letters, digits and . _ + - are allowed, without \"..\"");
}

std::string windows_address(const std::string& base, const std::string& file, const std::optional<std::string>& dir) {
  return dir ? base + "windows/" + *dir + "/" + file : base + "windows/" + file;
}

std::string linux_address(const std::string& base, const std::string& distro, const std::string& version,
                          const std::string& file, const std::optional<std::string>& dir) {
  std::string prefix = base + "linux/" + distro + "/" + version + "/";
  return dir ? prefix + *dir + "/" + file : prefix + file;
}

Result<std::string> download(const std::string& address, const fs::path& destination, const DownloadOptions& options) {
  std::optional<IoError> last;
  // Each attempt writes to the same destination; the loop runs at least once, so last is set
  // whenever the return after it is reached.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    log::info(kTarget, "Downloading {} into {} ...", address, quoted_form(destination));
    auto digest = http_get_to_file(address, destination, options);
    if (digest.ok()) {
      log::info(kTarget, "Finished downloading {}", quoted_form(destination));
      log::trace(kTarget, "file {} has been downloaded", quoted_form(destination));
      return digest;
    }
    last = digest.error();
    // An error classed as final is returned at once, with no further attempts.
    if (final_download_error(*last)) {
      log::error(kTarget, "Failed to download {}: {}", quoted_form(destination), last->text());
      return *last;
    }
  }
  log::error(kTarget, "max retry reached. Failed to download {}", quoted_form(destination));
  return *last;
}

Result<std::string> download_package_windows(const std::string& base, const fs::path& directory,
                                             const std::string& file, const std::optional<std::string>& dir,
                                             const DownloadOptions& options) {
  // An empty directory stores the file under its bare name in the working directory, as
  // in_download_dir does.
  return download(windows_address(base, file, dir), directory.empty() ? fs::path(file) : directory / file, options);
}

Result<std::string> download_package_linux_distro(const std::string& base, const std::string& distro,
                                                  const std::string& version, const fs::path& directory,
                                                  const std::string& file, const std::optional<std::string>& dir,
                                                  const DownloadOptions& options) {
  return download(linux_address(base, distro, version, file, dir),
                  directory.empty() ? fs::path(file) : directory / file, options);
}

Status compare_checksum_to_file(const fs::path& file, const fs::path& checksum_file) {
  auto text = file_system::checked_text(checksum_file, read_checksum_file(checksum_file));
  if (!text.ok()) return text.error();
  // A package this run just downloaded and checked is not read again (node.js's, PostgreSQL's are large).
  auto actual = digest_as_downloaded(file);
  if (!actual) {
    auto hashed = sha256_file(file);
    if (!hashed.ok()) return hashed.error();
    actual = *hashed;
  }
  // The digest comes from digest_as_downloaded when that has one, and otherwise from hashing the
  // file.
  return digest_matches(*actual, *text);
}

Status download_package(const std::string& name, const std::optional<std::string>& component_dir, SupportedOsType os,
                        const DownloadOptions& options) {
  // The name and the component directory both become path and address segments, so both are
  // checked before anything touches disk or network.
  ORVIK_TRY(validate_package_name(name));
  if (component_dir) ORVIK_TRY(validate_package_name(*component_dir));
  log::info(kTarget, "Downloading {} for os type {}", name, os_type_display(os));

  std::string location = download_location();
  // Only a set location needs creating; with none, the files land in the working directory.
  if (!location.empty()) ORVIK_TRY(file_system::try_create_or_err(location));
  std::string checksum_name = name + ".checksum";
  fs::path package_file = in_download_dir(location, name);
  fs::path checksum_file = in_download_dir(location, checksum_name);

  {
    std::error_code ec1, ec2;
    // A cached pair that verifies is kept and nothing is fetched. A missing file, an
    // existence-check error or a mismatch falls through to a fresh download over both files.
    if (fs::exists(package_file, ec1) && fs::exists(checksum_file, ec2) &&
        compare_checksum_to_file(package_file, checksum_file).ok()) {
      log::trace(kTarget, "getting {} from cache", quoted_text(name));
      return Ok();
    }
  }

  // Fetches one file of the package from the repository into the download directory.
  using Fetch = std::function<Result<std::string>(const std::string& file, const DownloadOptions&)>;
  Fetch fetch;
  fs::path directory = location;
  switch (os) {
    case SupportedOsType::Windows: {
      log::info(kTarget, "Donwloading dependencies ...");
      auto base = settings::repository_url();
      if (!base.ok()) return base.error();
      // The closure captures directory and component_dir by reference; it is only called later in
      // this function, while both are alive.
      fetch = [&, base = *base](const std::string& file, const DownloadOptions& o) {
        return download_package_windows(base, directory, file, component_dir, o);
      };
      break;
    }
    case SupportedOsType::Linux: {
      auto distro = os_release::get_linux_distro();
      if (!distro.ok()) return distro.error();
      log::trace(kTarget, "distro detected: {}", distro_name(*distro));
      std::string segment, version;
      if (*distro == SupportedDistro::Ubuntu22_04) {
        segment = "ubuntu";
        version = "22.04";
      } else if (*distro == SupportedDistro::Debian12) {
        segment = "debian";
        version = "12";
      } else {
        log::warn(kTarget, "Not supported Linux distro.");
        return IoError(IoErrorKind::Unsupported, "Not supported Linux distro.");
      }
      log::info(kTarget, "Downloading dependencies ...");
      auto base = settings::repository_url();
      if (!base.ok()) return base.error();
      fetch = [&, base = *base, segment, version](const std::string& file, const DownloadOptions& o) {
        return download_package_linux_distro(base, segment, version, directory, file, component_dir, o);
      };
      break;
    }
    default:
      log::warn(kTarget, "Not supported OS.");
      return IoError(IoErrorKind::Unsupported, "Not supported OS");
  }

  // Refused bytes are not kept: a disk filled with them would refuse the next real download.
  auto refuse = [&](IoError error) -> Status {
    // A failed removal is only logged: the caller still gets the error that caused the refusal.
    if (Status removed = discard_download(package_file, checksum_file); !removed.ok())
      log::warn(kTarget, "{}", removed.error().text());
    return error;
  };
  // Stopped by a bound, the reserve or the program's stop: nothing of the package stays.
  auto failed = [&](const IoError& error) { return final_download_error(error) ? refuse(error) : Status(error); };
  // The checksum file comes first, under its own small bound, so the package's digest can be
  // compared as soon as the package arrives.
  auto chk = fetch(checksum_name, checksum_file_options(options));
  if (!chk.ok()) return failed(chk.error());
  auto pkg = fetch(name, options);
  // A download error that is not final returns without removing whatever was already fetched.
  if (!pkg.ok()) return failed(pkg.error());
  // The digest was computed while the body streamed to disk.
  if (!compare_digest(*pkg, checksum_file).ok())
    return refuse(IoError(IoErrorKind::InvalidData, "mismatched checksum, data might be corrupted, please try again"));
  return Ok();
}

Status extract_package(const std::string& name, const fs::path& dest) {
  ORVIK_TRY(validate_package_name(name));
  log::info(kTarget, "Extracting {} ...", quoted_text(name));
  fs::path archive = in_download_dir(download_location(), name);
  ORVIK_TRY(file_system::exists_or_err(archive));
  fs::path parent = dest.parent_path();
  // Only dest's parent is created here; the unpacker creates dest itself or merges into an
  // existing one.
  if (!parent.empty()) ORVIK_TRY(file_system::try_create_or_err(parent));
  if (is_zip_name(name)) {
    ORVIK_TRY(extract_zip_archive(archive, dest));
  } else {
    // Any name not ending in .zip is treated as gzip tar; unpack refuses a file without the gzip
    // magic bytes as InvalidInput.
    ORVIK_TRY(archive::unpack(archive, dest, archive::Format::TarGzip));
  }
  log::info(kTarget, "{} extracted to {}.", quoted_text(name), quoted_form(dest));
  return Ok();
}

Status copy_package_raw(const std::string& name, const fs::path& dest) {
  ORVIK_TRY(validate_package_name(name));
  log::info(kTarget, "Copying {} to {}", quoted_text(name), quoted_form(dest));
  fs::path source = in_download_dir(download_location(), name);
  ORVIK_TRY(file_system::exists_or_err(source));
  // dest is a directory: it is created when missing, and the file keeps its name inside it.
  ORVIK_TRY(file_system::try_create_or_err(dest));
  // Copied beside the target and renamed over it (a running program may have the old file mapped); the
  // destination may be a component's directory, which its account can write.
  return confined::copy_file(source, dest, name);
}

Status clean_package(const std::string& name) {
  ORVIK_TRY(validate_package_name(name));
  log::info(kTarget, "Removing package {}", quoted_text(name));
  fs::path file = in_download_dir(download_location(), name);
  // Only the package file is removed; its .checksum stays, so a later download_package finds no
  // cached pair and fetches both again.
  if (::unlink(file.c_str()) != 0) {
    if (errno != ENOENT) return IoError::from_errno(errno);
    log::warn(kTarget, "File not found {}", quoted_form(file));
  }
  log::info(kTarget, "{} removed.", quoted_text(name));
  return Ok();
}

}  // namespace orvik::package_manager
