// What the three steps of a self-update of the client's bundle (the client's hand-over, the updater, the
// copy-updater step) agree on about the installation: names in it, the confinement rules each step applies
// to the paths it is handed before it touches anything, and the start of the next program of the chain.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "platform/process.h"

namespace orvik::selfupdate {

// Below the installation directory: the output of the detached programs of the chain.
inline constexpr const char* kUpdateLogPath = "tmp/orvik-bus-cli.update.log";

// The bundle's programs, with the host's executable suffix.
std::string updater_name();
std::string client_name();
std::string bus_name();
// The database exchange helper, which orvik_bus runs from its own directory.
std::string exchange_name();
// Every program a bundle carries at its payload root: the updater, orvik_cli, orvik_bus and the exchange.
std::vector<std::string> bundle_programs();

// The path with every link resolved, when none lies on the way (nor is the path one): InvalidInput
// "<what> <path> leads through a link" otherwise; a missing path is the system error, naming the path.
Result<std::filesystem::path> link_free(const std::filesystem::path& path, std::string_view what);

// `install_dir` canonical, when it is the running program's directory: InvalidInput "install-dir <path> is
// not the directory of the running <program> (<own directory>)" otherwise.
Result<std::filesystem::path> own_install_dir(const std::filesystem::path& install_dir);

// What the client checks before it changes anything and the updater and the copy-updater step before they
// touch anything. The installation's work directory <install>/tmp is a real directory: InvalidInput "work
// directory <tmp> is a link, not a directory of the installation" (or "... is not a directory"), the system
// error naming it when it cannot be read. Then the lock is the installation's,
// <install>/tmp/orvik-bus-cli.update.lock; anything else (another file, a link to it, a path through a link
// or with "." or "..") is InvalidInput "lock-path <path> is not the update lock of <install>". `install` is
// canonical.
Status check_lock_path(const std::filesystem::path& install, const std::filesystem::path& lock_path);

// Starts the program by its path (never looked up in PATH) in a session of its own, standard input from
// /dev/null and its output appended to <install>/tmp/orvik-bus-cli.update.log: a hang-up or a closed pipe of
// the starter cannot end it. The caller detaches the child it gets (or ends it). The start error's text on
// failure.
Result<platform::process::Child> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& install);

// Whether the name is one the updater gives its unpack directories: bus-cli-update-<digits>-<digits>.
bool is_unpack_dir_name(std::string_view name);

}  // namespace orvik::selfupdate
