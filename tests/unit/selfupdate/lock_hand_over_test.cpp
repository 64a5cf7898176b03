// A change of the update lock's owner: what the new lock holds, what is refused, and locks that cannot be
// read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "selfupdate/update_lock.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_root.h"

using namespace orvik;
namespace fs = std::filesystem;
using orvik::testing::read_text;
using orvik::testing::write_text;

namespace {

// The pid written as the new owner; every lock that is taken must name it afterwards.
constexpr std::uint32_t kUpdater = 4242;

// One lock text and the outcome expected when the client hands the lock over to kUpdater.
struct HandOverCase {
  std::string what;
  std::string lock;
  bool taken;  // else refused, the lock left as it was
  IoErrorKind kind = IoErrorKind::Other;
  // Compared only as a prefix of the real refusal, so the not-JSON case can leave out the parser's
  // reason that follows.
  std::string message = "";  // the refusal's, "{L}" standing for the quoted lock path
};

TEST(LockHandOver, TakesTheLockNowAndRefusesAnotherRunningOwner) {
  orvik::testing::TempRoot temp;
  const fs::path lock = temp.path() / "tmp" / "orvik-bus-cli.update.lock";
  const std::uint32_t client = static_cast<std::uint32_t>(orvik::testing::ended_pid());
  // This test process is running, so the running-owner cases below name a live process that is not
  // the client.
  const std::string running = std::to_string(::getpid());  // a process that is not the client
  const std::string ended = std::to_string(orvik::testing::ended_pid());
  const std::string c = std::to_string(client);
  // Start given to the owner that must refuse: this process had started by now, so it counts as
  // that lock's owner, while the same pid with start 77 does not.
  const std::string now = std::to_string(selfupdate::unix_seconds(std::chrono::system_clock::now()));
  // The client's own lock is taken whatever its start field holds, and so is one whose owner is 0,
  // has ended, started after the lock's time, or has an unreadable start; only a running owner
  // started by its lock time, or text that is not JSON, is refused.
  const std::vector<HandOverCase> cases = {
      {"the client's lock", "{\n  \"owner_pid\": " + c + ",\n  \"started_unix\": 77\n}", true},
      {"a third member is dropped", "{\"x\": [1], \"started_unix\": 77, \"owner_pid\": " + c + "}", true},
      {"the array form", "[" + c + ", 77]", true},
      {"a start as text", "{\"owner_pid\": " + c + ", \"started_unix\": \"77\"}", true},
      {"no start", "{\"owner_pid\": " + c + "}", true},
      {"a start above the signed range", "{\"owner_pid\": " + c + ", \"started_unix\": 9223372036854775808}", true},
      {"a start before 1970", "{\"owner_pid\": " + c + ", \"started_unix\": -5}", true},
      {"an owner that has ended", "{\"owner_pid\": " + ended + ", \"started_unix\": 77}", true},
      {"owner 0", "{\"owner_pid\": 0, \"started_unix\": 77}", true},
      {"a running process given the pid after the lock was taken", "{\"owner_pid\": " + running + ", \"started_unix\": 77}",
       true},
      {"a running owner whose start cannot be read", "{\"owner_pid\": " + running + ", \"started_unix\": \"x\"}", true},
      {"another running owner", "{\"owner_pid\": " + running + ", \"started_unix\": " + now + "}", false,
       IoErrorKind::AlreadyExists,
       "Update lock {L} is held by running process " + running + " (started at unix " + now +
           "). Another update may be in progress."},
      {"not JSON", "{owner", false, IoErrorKind::InvalidData, "update lock {L}: "},
  };
  for (const HandOverCase& k : cases) {
    SCOPED_TRACE(k.what);
    write_text(lock, k.lock);
    // before and after bracket the moment the new lock is stamped, so its started_unix must fall
    // between them.
    const auto before = selfupdate::unix_seconds(std::chrono::system_clock::now());
    Status done = selfupdate::hand_over_update_lock(lock, kUpdater, client);
    const auto after = selfupdate::unix_seconds(std::chrono::system_clock::now());
    if (k.taken) {
      ASSERT_TRUE(done.ok()) << done.error().message;
      // Exactly two members: the new owner and when it took the lock.
      const std::string text = read_text(lock);
      auto taken = selfupdate::parse_lock(text);
      ASSERT_TRUE(taken.ok()) << text;
      EXPECT_EQ(taken->owner_pid, kUpdater);
      EXPECT_GE(taken->started_unix, before);
      EXPECT_LE(taken->started_unix, after);
      // The new file is byte for byte the canonical form, so members of the old lock such as "x"
      // are not carried over.
      EXPECT_EQ(text, selfupdate::lock_text(*taken));
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, k.kind);
    std::string message = k.message;
    // Every refused case's message holds {L}, so find never misses here.
    message.replace(message.find("{L}"), 3, quoted_form(lock));
    // Only the expected prefix is compared, since a JSON refusal goes on with the parser's own
    // reason.
    EXPECT_EQ(done.error().message.substr(0, message.size()), message);
    EXPECT_EQ(read_text(lock), k.lock) << "a refused hand-over leaves the lock";
  }
  // The lock and the writers' file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(lock.parent_path()), {}), 2) << "no temporary file left";

  // Locks that cannot be read: no file, or a FIFO (at once, whatever would write to it).
  fs::remove(lock);
  // With the file removed the hand-over fails with NotFound and the OS error text, errno 2
  // included, instead of creating a lock.
  Status missing = selfupdate::hand_over_update_lock(lock, kUpdater, client);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "cannot read " + quoted_form(lock) + ": No such file or directory (os error 2)");
  // Opening a FIFO for reading could block until a writer came, so the call must refuse before any
  // read.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  Status fifo = selfupdate::hand_over_update_lock(lock, kUpdater, client);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().kind, IoErrorKind::InvalidInput);
  // symlink_status looks at the path itself: the FIFO is still there, not replaced by a lock file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(lock)));
}

}  // namespace
