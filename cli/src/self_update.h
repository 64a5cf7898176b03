// What the three steps of a self-update of the client's bundle (the client's hand-over, the updater, the
// copy-updater step) agree on: names in the installation, the confinement rules each step applies to the
// paths it is handed before it touches anything, the start of the next program of the chain, and the
// replacement of one installed file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace orvik::cli::self_update {

// Below the installation directory: the output of the detached programs of the chain.
inline constexpr const char* kUpdateLogPath = "tmp/orvik-bus-cli.update.log";

// The bundle's programs, with the host's executable suffix.
std::string updater_name();
std::string client_name();
std::string bus_name();

// The canonical directory of the running program (/proc/self/exe, a replaced image's " (deleted)" dropped).
Result<std::filesystem::path> own_directory();

// The path with every link resolved, when none lies on the way (nor is the path one): InvalidInput
// "<what> <path> leads through a link" otherwise; a missing path is the system error.
Result<std::filesystem::path> link_free(const std::filesystem::path& path, std::string_view what);

// `install_dir` canonical, when it is the running program's directory: InvalidInput "install-dir <path> is
// not the directory of the running <program> (<own directory>)" otherwise.
Result<std::filesystem::path> own_install_dir(const std::filesystem::path& install_dir);

// The installation's lock, <install>/tmp/orvik-bus-cli.update.lock, with `tmp` a real directory; anything else
// (another file, a link to it, a path through a link or with "." or "..") is InvalidInput "lock-path <path> is not the update
// lock of <install>". `install` is canonical.
Status check_lock_path(const std::filesystem::path& install, const std::filesystem::path& lock_path);

// Starts the program by its path (never looked up in PATH) in a session of its own, standard input from
// /dev/null and its output appended to <install>/tmp/orvik-bus-cli.update.log, and leaves it running: a
// hang-up or a closed pipe of the starter cannot end it. The start error's text on failure.
Result<pid_t> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& install);

// Whether the name is one the updater gives its unpack directories: bus-cli-update-<digits>-<digits>.
bool is_unpack_dir_name(std::string_view name);

// A copy of `source` made at `copy`, where nothing may be yet: a regular file with the source's content and
// permission bits (setuid and setgid dropped), flushed to disk; a link as a link. Anything but a regular file
// or a link is InvalidData. Nothing is left at `copy` on failure.
Status copy_to_new(const std::filesystem::path& source, const std::filesystem::path& copy);

// Replaces `target` by a copy of `source` without ever writing into the file at `target` (a running program
// there keeps its image): copy_to_new to a temporary sibling, renamed over it. The temporary file is gone on
// failure.
Status replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace orvik::cli::self_update
