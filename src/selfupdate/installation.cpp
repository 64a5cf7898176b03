/*
 * Holds what the self-update chain applies to the paths it is handed, plus the bundle's program
 * names and the detached start of the next step. own_image finds the running program's canonical
 * directory, which own_install_dir compares against. link_free and check_lock_path compare a
 * resolved path with its lexical absolute form, so any link on the way shows up as a difference.
 */
#include "selfupdate/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/path_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "selfupdate/error_form.h"
#include "selfupdate/update_lock.h"

namespace orvik::selfupdate {
namespace fs = std::filesystem;

namespace {

IoError invalid(const std::string& message) { return IoError(IoErrorKind::InvalidInput, message); }

// Nonempty and ASCII digits only, so an empty part of an unpack directory name fails.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

struct OwnImage {
  fs::path dir;  // canonical
  std::string name;
};

Result<OwnImage> own_image() {
  auto image = platform::process::image_path(::getpid());
  if (!image.ok()) return image.error();
  std::error_code ec;
  // Only the directory is canonicalized; the file name is kept as image_path gives it, for
  // messages.
  fs::path dir = fs::canonical(image->parent_path(), ec);
  if (ec) return IoError::from_error_code(ec);
  return OwnImage{dir, image->filename().string()};
}

}  // namespace

std::string updater_name() { return platform::paths::exe_name("updater"); }
std::string client_name() { return platform::paths::exe_name("orvik_cli"); }
std::string bus_name() { return platform::paths::exe_name("orvik_bus"); }
std::string exchange_name() { return platform::paths::exe_name("orvik_pq_exchange"); }
std::vector<std::string> bundle_programs() { return {updater_name(), client_name(), bus_name(), exchange_name()}; }

Result<fs::path> link_free(const fs::path& path, std::string_view what) {
  std::error_code ec;
  // Lexical form: absolute and normalized without resolving links, so "a/b/../c" becomes
  // "<cwd>/a/c" even when b is a link.
  const fs::path plain = fs::absolute(path, ec).lexically_normal();
  if (ec) return about_file(IoError::from_error_code(ec), "cannot read", path);
  const fs::path real = fs::canonical(path, ec);
  if (ec) return about_file(IoError::from_error_code(ec), "cannot read", path);
  // A trailing separator makes the normal form end in an empty name.
  const fs::path compared = plain.has_filename() ? plain : plain.parent_path();
  // Example: with /opt/app a link to /srv/app, canonical gives /srv/app while the lexical form
  // stays /opt/app, so the path is refused.
  if (real != compared) return invalid(std::string(what) + " " + quoted_form(path) + " leads through a link");
  return real;
}

Result<fs::path> own_install_dir(const fs::path& install_dir) {
  auto own = own_image();
  if (!own.ok()) return own.error();
  std::error_code ec;
  fs::path given = fs::canonical(install_dir, ec);
  // A directory that cannot be resolved gets the same mismatch message as one that differs.
  if (ec || given != own->dir)
    return invalid("install-dir " + quoted_form(install_dir) + " is not the directory of the running " + own->name +
                   " (" + quoted_form(own->dir) + ")");
  return given;
}

Status check_lock_path(const fs::path& install, const fs::path& lock_path) {
  const fs::path expected = install / kUpdateLockPath;
  const fs::path work = expected.parent_path();
  struct stat st {};
  // lstat, not stat, so a link at <install>/tmp is seen as a link rather than followed.
  if (::lstat(work.c_str(), &st) != 0) return about_file(IoError::from_errno(errno), "cannot read", work);
  if (S_ISLNK(st.st_mode))
    return invalid("work directory " + quoted_form(work) + " is a link, not a directory of the installation");
  if (!S_ISDIR(st.st_mode)) return invalid("work directory " + quoted_form(work) + " is not a directory");
  const IoError refused = invalid("lock-path " + quoted_form(lock_path) + " is not the update lock of " +
                                  quoted_form(install));
  // Checked part by part before resolving, because normalization would erase them:
  // "tmp/../tmp/<lock>" would otherwise resolve to the lock.
  for (const fs::path& part : lock_path)
    if (part == "." || part == "..") return refused;
  std::error_code ec;
  // The work directory must already be its own canonical form, which fails when a link lies above
  // tmp.
  if (fs::canonical(expected.parent_path(), ec) != expected.parent_path() || ec) return refused;
  // The lock itself resolved too: a link named like the lock is no lock (one that leads nowhere included,
  // which resolving alone lets through).
  const fs::path real = fs::weakly_canonical(lock_path, ec);
  if (ec || real != expected) return refused;
  // The lock's own entry is checked with lstat; a missing lock passes, since lstat then fails.
  if (::lstat(expected.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused;
  return Ok();
}

Result<platform::process::Child> start_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& install) {
  platform::process::SpawnOptions options;
  // A bare name would be searched in PATH.
  options.program = program.has_parent_path() ? program : fs::path(".") / program;
  options.args = args;
  options.stdout_mode = options.stderr_mode = platform::process::Stdio::File;
  options.stdout_file = options.stderr_file = install / kUpdateLogPath;
  // Both streams go to the same log, and the new session detaches the child from the starter's
  // terminal.
  options.new_session = true;
  return platform::process::spawn(options);
}

bool is_unpack_dir_name(std::string_view name) {
  constexpr std::string_view prefix = "bus-cli-update-";
  // Example: "bus-cli-update-4211-7" passes; "bus-cli-update-4211" has no second part and
  // "bus-cli-update--7" an empty first one.
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

}  // namespace orvik::selfupdate
