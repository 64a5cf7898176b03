/*
 * Recognises the bundle by its file name (archive ending and "orvik-bus-cli_<version>" prefix) and
 * unpacks it with the shared archive code. It then vets the unpacked tree before anything reaches
 * the installation. In flow.cpp, place_bundle calls these in order: extract_package_archive,
 * resolve_payload_root, check_payload, check_payload_links and, after placement planning,
 * check_programs_run. Every check returns its first error and changes nothing. Only
 * check_programs_run executes code from the package.
 */
#include "bundle.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "package_manager/package_manager.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "selfupdate/installation.h"
#include "utils/confined.h"

namespace orvik::updater {
namespace fs = std::filesystem;

namespace {

// One recognised archive name ending and the format it selects.
struct Ending {
  std::string_view text;
  archive::Format format;
};
constexpr std::array<Ending, 3> kEndings{{
    {".tar.gz", archive::Format::TarGzip},
    {".tgz", archive::Format::TarGzip},
    {".zip", archive::Format::Zip},
}};

// The file name as text, with the matching ending; none when no ending matches.
std::optional<std::pair<std::string, Ending>> split_name(const fs::path& package) {
  // A path ending in a separator has an empty filename() and so yields none.
  const std::string name = package.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  // The comparison uses the lower-cased copy, but the stem is cut from the original name, so its
  // case is kept. For example, "orvik-bus-cli_1.2.TAR.GZ" gives stem "orvik-bus-cli_1.2" and
  // TarGzip. A bare ".zip" gives an empty stem with Zip.
  const std::string lower = text::ascii_lower(name);
  for (const Ending& e : kEndings)
    if (lower.size() >= e.text.size() && lower.compare(lower.size() - e.text.size(), e.text.size(), e.text) == 0)
      return std::pair{name.substr(0, name.size() - e.text.size()), e};
  return std::nullopt;
}

// Top-level names check_payload refuses in a payload.
constexpr std::array<const char*, 3> kReservedTopLevel{"runtime", "tmp", "assets"};

// symlink_status does not follow links, so a link to a directory is not a real directory here.
bool real_directory(const fs::directory_entry& entry, std::error_code& ec) {
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

}  // namespace

// For example, pid 1234 at 5000 ms after the epoch gives "bus-cli-update-1234-5000". A clock
// before the epoch gives a negative count, which is clamped to 0.
std::string extract_dir_name(pid_t pid, std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return "bus-cli-update-" + std::to_string(pid) + "-" + std::to_string(ms < 0 ? 0 : ms);
}

std::optional<archive::Format> archive_format(const fs::path& package) {
  auto split = split_name(package);
  if (!split) return std::nullopt;
  return split->second.format;
}

bool is_bundle_name(const fs::path& package) {
  constexpr std::string_view prefix = "orvik-bus-cli_";
  auto split = split_name(package);
  // compare on a stem shorter than the prefix compares the whole stem and is non-zero, so short
  // names fail here.
  if (!split || split->first.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string version = split->first.substr(prefix.size());
  // "orvik-bus-cli_.zip" fails on the empty version before validate_version is asked.
  return !version.empty() && package_manager::validate_version(version).ok();
}

Status extract_package_archive(const fs::path& package, const fs::path& destination) {
  auto format = archive_format(package);
  // Rejecting the name before archive::unpack means nothing is written to destination for an
  // unknown ending.
  if (!format)
    return IoError(IoErrorKind::InvalidInput,
                   "unsupported package archive " + quoted_form(package) + "; expected .zip or .tar.gz");
  return archive::unpack(package, destination, *format);
}

Result<fs::path> resolve_payload_root(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return IoError::from_error_code(ec);
  int count = 0;
  fs::path only;
  bool only_is_directory = false;
  // An error from advancing the iterator stops the loop and is returned. An error on a single
  // entry only drops that entry.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const bool directory = real_directory(*it, entry_ec);
    if (entry_ec) continue;  // unreadable entries are not counted
    ++count;
    only = it->path();
    only_is_directory = directory;
  }
  if (ec) return IoError::from_error_code(ec);
  // A lone "orvik-bus-cli/" gives that directory. The same directory plus a README, a lone file or
  // a lone link to a directory all give dir itself.
  return count == 1 && only_is_directory ? only : dir;
}

Status check_payload(const fs::path& payload_root) {
  for (const std::string& name : selfupdate::bundle_programs()) {
    const fs::path program = payload_root / name;
    struct stat st {};
    // lstat does not follow links, so a program that is a symlink counts as not found, even if it
    // points at an executable. Only the owner's execute bit is tested.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return IoError(IoErrorKind::NotFound, "new " + name + " not found in package at " + plain_form(program));
    if ((st.st_mode & S_IXUSR) == 0)
      return IoError(IoErrorKind::InvalidData,
                     "new " + name + " in package at " + plain_form(program) + " is not executable");
  }
  for (const char* name : kReservedTopLevel) {
    const fs::path reserved = payload_root / name;
    struct stat st {};
    // Any successful lstat rejects, so a file, a directory or a dangling link under a reserved
    // name all fail.
    if (::lstat(reserved.c_str(), &st) == 0)
      return IoError(IoErrorKind::InvalidData,
                     std::string("package must not carry ") + name + " at its top level: " + plain_form(reserved));
  }
  return Ok();
}

Status check_payload_links(const fs::path& payload_root, const fs::path& install) {
  // O_NOFOLLOW makes a payload root that is itself a link fail to open. UniqueFd closes the
  // descriptor on every return.
  UniqueFd top(::open(payload_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return IoError::from_errno(errno, "cannot open directory " + quoted_form(payload_root));
  confined::TreeVisitor links;
  // Directories are descended into and other non-links are passed over. Only symlinks are
  // inspected, and each is read relative to the descriptor of its containing directory.
  links.visit = [&](const confined::TreeEntry& e) -> Result<confined::Step> {
    if (S_ISDIR(e.st.st_mode)) return confined::Step::Enter;
    if (!S_ISLNK(e.st.st_mode)) return confined::Step::Pass;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(e.dir, e.name.c_str(), text.data(), text.size());
    if (n < 0) return IoError::from_errno(errno, "cannot read link " + quoted_form(e.shown));
    // readlinkat does not append a terminator, so the buffer is cut to the n bytes returned.
    text.resize(static_cast<std::size_t>(n));
    // The link text is judged against e.depth - 1. A failure is reported with install, not the
    // unpack path, because the payload is checked as it will stand there.
    if (!archive::link_target_inside(text, e.depth - 1)) return archive::outside_destination(install);
    return confined::Step::Pass;
  };
  return confined::walk_tree(top.get(), payload_root, links);
}

Status check_programs_run(const fs::path& payload_root) {
  // A version line is short; a program that prints on and on is cut off there.
  constexpr std::size_t kAnswerCap = 4096;
  for (const std::string& name : selfupdate::bundle_programs()) {
    const fs::path program = payload_root / name;
    const std::string shown = "new " + name + " in package at " + plain_form(program);
    platform::process::SpawnOptions options;
    options.program = program;
    options.args = {"--version"};
    // stderr is discarded and stdout is kept only up to kAnswerCap. A program is run only after
    // check_payload has found it as a regular executable file.
    options.working_dir = payload_root;
    options.stderr_mode = platform::process::Stdio::Null;
    options.capture_cap = kAnswerCap;
    options.new_process_group = true;  // a time-out ends whatever it started too
    // kProbeLimit bounds how long each program may run. A spawn or time-out failure arrives as an
    // error.
    auto answer = platform::process::run(options, platform::kProbeLimit);
    if (!answer.ok()) return IoError(IoErrorKind::InvalidData, shown + " does not run: " + answer.error().message);
    if (!answer->status.success())
      return IoError(IoErrorKind::InvalidData, shown + " does not run: " + answer->status.describe());
    const std::string& out = answer->stdout_text;
    // The output must begin with the program's name and a space. For example, "updater 1.0.7",
    // which the -V flag in command_line.cpp prints, passes. A bare "updater\n" or empty output
    // fails.
    if (out.compare(0, name.size() + 1, name + " ") != 0)
      return IoError(IoErrorKind::InvalidData, shown + " answers --version with " +
                                                   quoted_text(text::lossy_text(out.substr(0, out.find('\n')))) +
                                                   " instead of its name");
  }
  return Ok();
}

}  // namespace orvik::updater
