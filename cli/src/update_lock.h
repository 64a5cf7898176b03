// The update lock: a small JSON file that marks a self-update of the client's bundle as under way and names
// the process that owns it (the client, then the updater). It is an ordinary file, never held open: its
// owner's liveness is judged from `owner_pid` alone, and nothing here removes a lock on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::cli {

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

// The refusal for a lock whose owner runs: AlreadyExists "Update lock <path> is held by running process <pid>
// (started at unix <n>). Another update may be in progress."
IoError lock_held(const std::filesystem::path& lock_path, const UpdateLockContents& lock);

// Success when there is no lock file. Otherwise why a new self-update must not begin: the read error,
// InvalidData for a file that is no lock, AlreadyExists while its owner runs, Other "STALE_UPDATE_LOCK ..."
// once the owner is gone (owner 0 always is). The lock is never changed.
Status check_update_lock_for_new_work(const std::filesystem::path& lock_path);

}  // namespace orvik::cli
