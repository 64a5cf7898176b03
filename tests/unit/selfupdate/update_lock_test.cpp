// The update lock: its exact bytes, exclusive creation, and every answer of the check for new work (the
// owner's liveness seen through the platform layer: a zombie, an ended process, an impossible pid).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "platform/process.h"
#include "selfupdate/update_lock.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::selfupdate;
namespace fs = std::filesystem;

namespace {

using orvik::testing::ended_pid;
using orvik::testing::read_text;
using orvik::testing::write_text;

// Each test gets its own temporary root; held and stale spell out, for lock_, the exact refusals
// for a running owner and for an owner that is not running.
class UpdateLock : public ::testing::Test {
 protected:

  // Message of an AlreadyExists refusal: pid is the owner, since is the lock's started_unix.
  std::string held(std::uint32_t pid, std::int64_t since) const {
    return "Update lock " + quoted_form(lock_) + " is held by running process " + std::to_string(pid) +
           " (started at unix " + std::to_string(since) + "). Another update may be in progress.";
  }
  // Message of the refusal with kind Other when the owner does not run; the lock is left for the
  // user to delete.
  std::string stale(std::uint32_t pid, std::int64_t since) const {
    return "STALE_UPDATE_LOCK " + quoted_form(lock_) + ": owner_pid " + std::to_string(pid) +
           " is not running (lock from unix " + std::to_string(since) +
           "). Confirm no updater is active, delete this lock file, then retry.";
  }

  // Declared before lock_ so it is built first: lock_'s initializer calls temp_.path().
  orvik::testing::TempRoot temp_;
  fs::path lock_ = temp_.path() / "install" / kUpdateLockPath;
};

TEST_F(UpdateLock, WrittenAsFourExactLinesWithTheParentsMade) {
  // Two-space indent, owner_pid before started_unix, and no line feed after the closing brace.
  EXPECT_EQ(lock_text({42, 1000}), "{\n  \"owner_pid\": 42,\n  \"started_unix\": 1000\n}");
  // The u32 maximum and a negative start print as plain integers, unclamped.
  EXPECT_EQ(lock_text({4294967295u, -5}), "{\n  \"owner_pid\": 4294967295,\n  \"started_unix\": -5\n}");

  using std::chrono::system_clock;
  // Part-seconds are dropped: 1000999 ms is 1000.999 s, giving 1000.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(1000999))), 1000);
  // A time before the epoch comes out as 0, never negative.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-1000))), 0) << "a clock before 1970";

  const auto before = unix_seconds(system_clock::now());
  // No directory was made first: the write creates the missing install directory itself.
  ASSERT_TRUE(write_update_lock(lock_, 42).ok());
  const auto after = unix_seconds(system_clock::now());
  const std::string text = read_text(lock_);
  auto parsed = parse_lock(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->owner_pid, 42u);
  EXPECT_GE(parsed->started_unix, before);
  EXPECT_LE(parsed->started_unix, after);
  // The file holds exactly lock_text of what it parses to, so the written bytes are the canonical
  // four lines.
  EXPECT_EQ(text, lock_text(*parsed));
  // The lock and the writers' file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(lock_.parent_path()), {}), 2) << "no staged copy left";
}

// A lock made between a check and the write is never overwritten.
TEST_F(UpdateLock, CreationIsExclusive) {
  fs::create_directories(lock_.parent_path());
  write_text(lock_, "made meanwhile");
  // An existing file is refused with AlreadyExists and its content is kept, not replaced.
  auto again = write_update_lock(lock_, 7);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(lock_), "made meanwhile");

  ASSERT_TRUE(remove_update_lock(lock_).ok());
  EXPECT_FALSE(fs::exists(lock_));
  // Removing a lock that is already gone is an error of kind NotFound, not a quiet success.
  EXPECT_EQ(remove_update_lock(lock_).error().kind, IoErrorKind::NotFound);
  // Once the path is free, exclusive creation succeeds again.
  ASSERT_TRUE(write_update_lock(lock_, 7).ok());
}

// A writer killed inside its write leaves its temporary file; the next write of the lock removes it, and
// nothing else.
TEST_F(UpdateLock, AWriteRemovesTheTemporaryFilesOfWritersThatAreGone) {
  const fs::path dir = lock_.parent_path();
  // Per the table, only the dotted temporary names of the lock with exactly six characters after
  // .tmp are removed; a bare .tmp, a five-character tail, the journal's name, another file's name
  // and a name without the leading dot stay.
  const std::vector<std::pair<std::string, bool>> names = {
      {".orvik-bus-cli.update.lock.tmpAb3dE9", true},
      {".orvik-bus-cli.update.lock.tmp000000", true},
      {".orvik-bus-cli.update.lock.tmp", false},
      {".orvik-bus-cli.update.lock.tmpAb3dE", false},
      {".orvik-bus-cli.update.journal.tmpAb3dE9", false},
      {".other.lock.tmpAb3dE9", false},
      {"orvik-bus-cli.update.lock.tmpAb3dE9", false},
  };
  for (const auto& [name, _] : names) write_text(dir / name, "left\n");
  ASSERT_TRUE(write_update_lock(lock_, 7).ok());
  // An entry marked true must be gone, every other one must still exist.
  for (const auto& [name, removed] : names) EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::exists(lock_));
}

// One lock content and the exact error the check for new work must give for it.
struct CheckCase {
  std::string what;
  std::string content;
  IoErrorKind kind;
  std::string message;  // exact
};

TEST_F(UpdateLock, CheckForNewWorkAnswers) {
  fs::create_directories(lock_.parent_path());
  // With no lock file the check succeeds: new work may start.
  EXPECT_TRUE(check_update_lock_for_new_work(lock_).ok()) << "no lock file";

  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto gone = static_cast<std::uint32_t>(ended_pid());
  // Wraps a parser reason in the full InvalidData message that tells the user to remove or fix the
  // file.
  const auto invalid = [&](const std::string& why) {
    return "Invalid update lock JSON at " + quoted_form(lock_) + ": " + why + ". Remove or fix the file before updating.";
  };
  const std::string my_pid = std::to_string(me);
  // This process took the lock now, or a process of this pid had by then.
  const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
  const std::string n = std::to_string(now);
  // Every case fails: a running owner gives AlreadyExists, an owner that does not run gives Other,
  // and content that does not parse gives InvalidData; extra keys, surrounding line feeds and the
  // two-element array [owner, start] are accepted, while duplicate keys and out-of-range or
  // mistyped values are not.
  const std::vector<CheckCase> cases = {
      {"written form", lock_text({me, now}), IoErrorKind::AlreadyExists, held(me, now)},
      {"trailing line feed and extra keys", "\n{\"x\": [1], \"started_unix\": " + n + ", \"owner_pid\": " + my_pid + "}\n",
       IoErrorKind::AlreadyExists, held(me, now)},
      {"array form", "[" + my_pid + ", " + n + "]", IoErrorKind::AlreadyExists, held(me, now)},
      {"owner 0 is stale without a look", lock_text({0, 5}), IoErrorKind::Other, stale(0, 5)},
      {"ended owner", lock_text({gone, 5}), IoErrorKind::Other, stale(gone, 5)},
      {"owner beyond every pid", lock_text({4294967295u, 5}), IoErrorKind::Other, stale(4294967295u, 5)},
      {"empty object", "{}", IoErrorKind::InvalidData,
       invalid("missing field `owner_pid` of struct UpdateLockContents")},
      {"owner twice", "{\"owner_pid\": 1, \"owner_pid\": 2, \"started_unix\": 3}", IoErrorKind::InvalidData,
       invalid("duplicate field `owner_pid` of struct UpdateLockContents")},
      {"not JSON", "owner 42", IoErrorKind::InvalidData, invalid("not JSON, expected struct UpdateLockContents")},
      {"empty file", "", IoErrorKind::InvalidData, invalid("not JSON, expected struct UpdateLockContents")},
      {"a text", "\"lock\"", IoErrorKind::InvalidData, invalid("invalid type: string, expected struct UpdateLockContents")},
      {"three values", "[1, 2, 3]", IoErrorKind::InvalidData,
       invalid("invalid length 3, expected struct UpdateLockContents with 2 elements")},
      {"negative owner", "{\"owner_pid\": -1, \"started_unix\": 3}", IoErrorKind::InvalidData,
       invalid("invalid value for `owner_pid`: integer, expected u32")},
      {"owner above u32", "{\"owner_pid\": 4294967296, \"started_unix\": 3}", IoErrorKind::InvalidData,
       invalid("invalid value for `owner_pid`: integer, expected u32")},
      {"owner as text", "{\"owner_pid\": \"42\", \"started_unix\": 3}", IoErrorKind::InvalidData,
       invalid("invalid value for `owner_pid`: string, expected u32")},
      {"fractional start", "{\"owner_pid\": 42, \"started_unix\": 3.5}", IoErrorKind::InvalidData,
       invalid("invalid value for `started_unix`: floating point, expected i64")},
      {"start as text", "{\"owner_pid\": 42, \"started_unix\": \"3\"}", IoErrorKind::InvalidData,
       invalid("invalid value for `started_unix`: string, expected i64")},
      {"not UTF-8", "{\"owner_pid\": 42, \"started_unix\": 3, \"n\": \"\xFF\"}", IoErrorKind::InvalidData,
       "cannot read " + quoted_form(lock_) + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(lock_, c.content);
    auto answer = check_update_lock_for_new_work(lock_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(read_text(lock_), c.content) << "the check never changes the lock";
  }

  // A lock that cannot be read: the read error as it is.
  fs::remove(lock_);
  // A directory at the lock path cannot be read; the OS error comes back unchanged as EISDIR.
  fs::create_directory(lock_);
  auto unreadable = check_update_lock_for_new_work(lock_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().os_code, EISDIR);

  // A FIFO is unreadable too, at once: nothing waits for a writer.
  fs::remove(lock_);
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0);
  // Rejected with kind InvalidInput because the path is not a regular file, before any of its
  // content is read.
  auto fifo = check_update_lock_for_new_work(lock_);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(fifo.error().message, "cannot read " + quoted_form(lock_) + ": not a regular file");
}

// The lock's owner is the process of its pid only when that process had started by the time the lock was
// taken: a later process that was given the pid again is not its owner.
TEST_F(UpdateLock, APidGivenAgainIsNotTheOwner) {
  fs::create_directories(lock_.parent_path());
  const auto me = static_cast<std::uint32_t>(::getpid());
  // This process's start in unix seconds, as the platform layer reads it; the cases are placed
  // around it.
  auto mine = orvik::platform::process::process_start_unix(me);
  ASSERT_TRUE(mine.ok()) << mine.error().message;
  const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
  // The start must not lie after now, or the taken-now case could not hold.
  ASSERT_LE(*mine, now);
  struct Case {
    std::string what;
    std::int64_t started;
    bool owner;
  };
  // owner_runs accepts a lock time from a little before the process's start (kStartSlackSeconds of
  // slack) onward: with a start of 1000, 1000 - kStartSlackSeconds + 1 still names the owner, 1000
  // - kStartSlackSeconds - 2 does not, and 5 or 0 lie far earlier.
  const std::vector<Case> cases = {
      {"taken when this process started", *mine, true},
      {"taken now", now, true},
      // A second apart from the bounds: the start reads within a second.
      {"taken within the clock's granularity before the start", *mine - kStartSlackSeconds + 1, true},
      {"taken before this process started", *mine - kStartSlackSeconds - 2, false},
      {"taken in 1970", 5, false},
      {"taken at 0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // owner_runs and the check agree: an owner gives the held message, any other case the stale
    // one.
    EXPECT_EQ(owner_runs({me, c.started}), c.owner);
    write_text(lock_, lock_text({me, c.started}));
    auto answer = check_update_lock_for_new_work(lock_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, c.owner ? held(me, c.started) : stale(me, c.started));
  }
}

// An owner that has ended but was not reaped yet is not running.
TEST_F(UpdateLock, AZombieOwnerMakesTheLockStale) {
  fs::create_directories(lock_.parent_path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends at once; _exit skips the test framework's exit handlers in it.
  if (child == 0) ::_exit(0);
  // Wait until it has ended without reaping it.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its pid still exists as a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  write_text(lock_, lock_text({static_cast<std::uint32_t>(child), 11}));
  // The child is reaped only after this call, so the zombie exists throughout the check.
  auto answer = check_update_lock_for_new_work(lock_);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, IoErrorKind::Other);
  // A zombie owner gives the stale refusal with kind Other, not the held one.
  EXPECT_EQ(answer.error().message, stale(static_cast<std::uint32_t>(child), 11));
}

}  // namespace
