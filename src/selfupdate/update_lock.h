// The update lock: a small JSON file that marks a self-update of the client's bundle as under way and names
// the process that owns it (the client writes it, the updater takes it over and hands it to the copy-updater
// step it starts, which removes it). It is an ordinary file, never held open: its owner is the process
// `owner_pid` when that process runs and had started by `started_unix` (a process that started later has
// only been given the pid again), and nothing here removes a lock that names another owner.
//
// Every writer of the lock holds an flock on "<lock>.writers" beside it while its temporary file exists, so
// a temporary sibling of the lock found under that flock was left by a writer that is gone: each write
// removes those first. That file is this program's user's alone (0600): no other account can open it, so
// none can hold the flock and stall a writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace orvik::selfupdate {

// Below the installation directory.
inline constexpr const char* kUpdateLockPath = "tmp/orvik-bus-cli.update.lock";

struct UpdateLockContents {
  std::uint32_t owner_pid = 0;
  std::int64_t started_unix = 0;  // whole seconds since the Unix epoch when its owner took it
};

// How much later than `started_unix` the owner's start may read and it still counts as the owner: the lock
// holds whole seconds, the process start is known to within a second.
inline constexpr std::int64_t kStartSlackSeconds = 2;

// Whole seconds since the epoch, fractions dropped; 0 for a time before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

// The file as written: four lines, two-space indent, no line feed after the closing brace.
std::string lock_text(const UpdateLockContents& lock);

// The file as read: white space around it ignored; an object with both keys once each (others ignored) or
// an array of the two values in order. Other documents are InvalidData whose text names the expected shape,
// "struct UpdateLockContents".
Result<UpdateLockContents> parse_lock(std::string_view text);

// Whether the lock's owner runs: `owner_pid` is a running process (never 0) that started no later than
// `started_unix` (within kStartSlackSeconds).
bool owner_runs(const UpdateLockContents& lock);

// The writers' flock (see above), held while this lives.
class WritersTurn {
 public:
  explicit WritersTurn(UniqueFd file) : file_(std::move(file)) {}

 private:
  UniqueFd file_;
};

// Creates the lock's parent directories and the writers' file when missing, waits for the writers' flock
// (others hold it only while they write the lock) and removes what writers that are gone left. A writers'
// file that is not a regular file of ours with one name, or that others may open, is InvalidInput naming
// it. Errors name the file they concern.
Result<WritersTurn> take_writers_turn(const std::filesystem::path& lock_path);

// Creates the lock for `owner_pid`, started now, in the writers' turn: taken here, or `turn` taken before
// (so that nothing is left to wait for after the steps in between). Exclusive: a lock that is there already
// (even one made since the last check) is AlreadyExists and stays as it is. Errors name the file they concern.
Status write_update_lock(const std::filesystem::path& lock_path, std::uint32_t owner_pid);
Status write_update_lock(const WritersTurn& turn, const std::filesystem::path& lock_path, std::uint32_t owner_pid);

// Deletes the lock; a missing file is the deletion's error (naming the lock).
Status remove_update_lock(const std::filesystem::path& lock_path);

// Deletes the lock when it still names `owner`; anything else (no lock, one that cannot be read or is no
// lock, another owner) leaves it as it is.
void remove_update_lock_if_owned(const std::filesystem::path& lock_path, std::uint32_t owner);

// The refusal for a lock whose owner runs: AlreadyExists "Update lock <path> is held by running process <pid>
// (started at unix <n>). Another update may be in progress."
IoError lock_held(const std::filesystem::path& lock_path, const UpdateLockContents& lock);

// A change of owner: rewrites the lock (through a temporary file and a rename) as {owner_pid: pid,
// started_unix: now}; the updater takes it from the client it waited for (`from`), then hands it to the
// copy-updater step it started (`from` itself). A lock that cannot be read (a FIFO or device included, at
// once) is that error, naming the lock; one that is not JSON is InvalidData "update lock <path>: <why>". A
// lock whose owner runs (owner_runs, its `started_unix` read leniently: an integer in the signed 64-bit range
// in an object, else 0) and is not `from` belongs to another update: lock_held's AlreadyExists, the lock
// unchanged. Changes of owner in one installation happen one at a time.
Status hand_over_update_lock(const std::filesystem::path& lock_path, std::uint32_t pid, std::uint32_t from);

// Success when there is no lock file. Otherwise why a new self-update must not begin: the read error (naming
// the lock), InvalidData for a file that is no lock, AlreadyExists while its owner runs (owner_runs), Other
// "STALE_UPDATE_LOCK ..." once the owner is gone (owner 0 always is). The lock is never changed.
Status check_update_lock_for_new_work(const std::filesystem::path& lock_path);

}  // namespace orvik::selfupdate
