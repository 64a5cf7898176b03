/*
 * Keeps the VC runtime libraries for Windows hosts. prepare downloads and unpacks the package into
 * assets/vc-redist below the root when the marker library is absent, and fetch only downloads it.
 * install_into copies the unpacked libraries beside a program, so it needs prepare to have run
 * first. On any other system kind every method returns Ok without doing anything.
 */
#include "dependency/vcredist.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "orvik_bus::dependency::vcredist::dependency";
constexpr const char* kMarker = "vcruntime140.dll";

// Case-insensitive test of the last four bytes: "MSVCP140.DLL" and "a.dll" pass, while "dll" is
// too short.
bool ends_with_dll(const std::string& name) {
  return name.size() >= 4 && text::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".dll";
}

}  // namespace

VcRedist::VcRedist(const fs::path& root, SupportedOsType os) : path_(root / "./assets/vc-redist"), os_(os) {
  log::trace(kTarget, "create VcRedist dependency");
}

Status VcRedist::prepare() {
  if (os_ != SupportedOsType::Windows) return Ok();
  if (text::exists_quiet(path_ / kMarker)) {
    log::trace(kTarget, "dependency: vc-redist: already present at {}", quoted_form(path_));
    return Ok();
  }
  log::info(kTarget, "dependency: vc-redist: not found, downloading {}", package_);
  ORVIK_TRY(package_manager::download_package(package_, std::string("vc-redist"), os_));
  ORVIK_TRY(package_manager::extract_package(package_, path_));
  // Checked again after unpacking, because a package that lacks the marker would otherwise be
  // downloaded and unpacked anew on every prepare.
  if (!text::exists_quiet(path_ / kMarker)) {
    return IoError(IoErrorKind::NotFound, fmt::format("dependency: vc-redist: {} missing after extract to {}",
                                                      kMarker, quoted_form(path_)));
  }
  return Ok();
}

Status VcRedist::fetch() {
  if (os_ != SupportedOsType::Windows || text::exists_quiet(path_ / kMarker)) return Ok();
  return package_manager::download_package(package_, std::string("vc-redist"), os_);
}

Status VcRedist::install_into(const fs::path& target) {
  if (os_ != SupportedOsType::Windows) return Ok();
  ORVIK_TRY(file_system::try_create_or_err(target));
  if (!text::exists_quiet(path_)) {
    return IoError(IoErrorKind::NotFound,
                   fmt::format("dependency: vc-redist: asset dir missing at {}", quoted_form(path_)));
  }

  std::error_code ec;
  fs::directory_iterator it(path_, ec);
  if (ec) return IoError::from_error_code(ec);
  std::size_t copied = 0;
  // Only the top level is walked, so libraries in subdirectories are not copied. A failed
  // increment leaves ec set, and either the next turn or the check after the loop returns it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return IoError::from_error_code(ec);
    const fs::path from = it->path();
    const std::string name = from.filename().string();
    if (!is_valid_utf8(name) || !ends_with_dll(name)) continue;
    struct stat st {};  // links followed; a dangling one is no library
    if (::stat(from.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return IoError::last_os_error();
    }
    // Directories and other non-regular entries named like libraries are skipped and add nothing
    // to the count.
    if (!S_ISREG(st.st_mode)) continue;
    const fs::path to = target / name;
    // Beside the library it replaces, renamed over it: a cut copy never leaves half a library there.
    if (Status copied = confined::copy_file(from, target, name); !copied.ok()) {
      IoError e = copied.error();
      e.message = fmt::format("dependency: vc-redist: copy {} -> {}: {}", quoted_form(from), quoted_form(to),
                              e.message);
      return e;
    }
    ++copied;
  }
  if (ec) return IoError::from_error_code(ec);

  // An asset directory without a single regular library fails here, rather than leaving the
  // program with none.
  if (copied == 0) {
    return IoError(IoErrorKind::NotFound,
                   fmt::format("dependency: vc-redist: no DLL files found in {}", quoted_form(path_)));
  }
  // A missing marker only warns, since the libraries that were found are already in place.
  if (!text::exists_quiet(target / kMarker)) {
    log::warn(kTarget, "dependency: vc-redist: copied {} DLL(s) but {} not found in {}", copied, kMarker,
              quoted_form(target));
  } else {
    log::trace(kTarget, "dependency: vc-redist: installed {} DLL(s) into {}", copied, quoted_form(target));
  }
  return Ok();
}

}  // namespace orvik::dependency
