// The update lock: a small JSON file that marks a self-update of the client's bundle as under way and names
// the process that owns it (the client writes it, the updater takes it over, the copy-updater step removes
// it). It is an ordinary file, never held open: its owner's liveness is judged from `owner_pid` alone, and
// nothing here removes a lock that names another owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::selfupdate {

// Below the installation directory.
inline constexpr const char* kUpdateLockPath = "tmp/orvik-bus-cli.update.lock";

struct UpdateLockContents {
  std::uint32_t owner_pid = 0;
  std::int64_t started_unix = 0;  // whole seconds since the Unix epoch when first written
};

// Whole seconds since the epoch, fractions dropped; 0 for a time before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

// The file as written: four lines, two-space indent, no line feed after the closing brace.
std::string lock_text(const UpdateLockContents& lock);

// The file as read: white space around it ignored; an object with both keys once each (others ignored) or
// an array of the two values in order. Other documents are InvalidData whose text names the expected shape,
// "struct UpdateLockContents".
Result<UpdateLockContents> parse_lock(std::string_view text);

// Creates the parent directories and then the lock for `owner_pid`, started now. Exclusive: a lock that is
// there already (even one made since the last check) is AlreadyExists and stays as it is.
Status write_update_lock(const std::filesystem::path& lock_path, std::uint32_t owner_pid);

// Deletes the lock; a missing file is the deletion's error.
Status remove_update_lock(const std::filesystem::path& lock_path);

// Deletes the lock when it still names `owner`; anything else (no lock, one that cannot be read or is no
// lock, another owner) leaves it as it is.
void remove_update_lock_if_owned(const std::filesystem::path& lock_path, std::uint32_t owner);

// The refusal for a lock whose owner runs: AlreadyExists "Update lock <path> is held by running process <pid>
// (started at unix <n>). Another update may be in progress."
IoError lock_held(const std::filesystem::path& lock_path, const UpdateLockContents& lock);

// The updater's take-over: rewrites the lock (through a temporary file and a rename) as {owner_pid: pid,
// started_unix: kept}: the old `started_unix` when the old content is an object with an integer there in the
// signed 64-bit range, else 0. A lock that cannot be read (a FIFO or device included, at once) is that error;
// one that is not JSON is InvalidData "update lock <path>: <why>". A lock whose owner is a running process
// other than `client` (the process the updater waited for) belongs to another update: lock_held's
// AlreadyExists, the lock unchanged. Updaters of one installation take it over one at a time.
Status hand_over_update_lock(const std::filesystem::path& lock_path, std::uint32_t pid, std::uint32_t client);

// Success when there is no lock file. Otherwise why a new self-update must not begin: the read error,
// InvalidData for a file that is no lock, AlreadyExists while its owner runs, Other "STALE_UPDATE_LOCK ..."
// once the owner is gone (owner 0 always is). The lock is never changed.
Status check_update_lock_for_new_work(const std::filesystem::path& lock_path);

}  // namespace orvik::selfupdate
