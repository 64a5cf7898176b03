// The updater's take-over of the update lock: what it keeps of the client's lock, what it refuses to take,
// and locks it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

constexpr std::uint32_t kUpdater = 4242;

struct HandOverCase {
  std::string what;
  std::string lock;
  std::string after;  // the lock afterwards; "" when the hand-over is refused and the lock stays
  IoErrorKind kind = IoErrorKind::Other;
  std::string message = "";  // the refusal's, "{L}" standing for the quoted lock path
};

TEST(LockHandOver, KeepsTheStartTimeAndRefusesAnotherRunningOwner) {
  orvik::testing::TempRoot temp;
  const fs::path lock = temp.path() / "tmp" / "orvik-bus-cli.update.lock";
  const std::uint32_t client = static_cast<std::uint32_t>(orvik::testing::ended_pid());
  const std::string running = std::to_string(::getpid());  // a process that is not the client
  const std::string ended = std::to_string(orvik::testing::ended_pid());
  const std::string c = std::to_string(client);
  const std::string taken = "{\n  \"owner_pid\": 4242,\n  \"started_unix\": 77\n}";
  const std::string taken_at_0 = "{\n  \"owner_pid\": 4242,\n  \"started_unix\": 0\n}";
  const std::vector<HandOverCase> cases = {
      {"the client's lock", "{\n  \"owner_pid\": " + c + ",\n  \"started_unix\": 77\n}", taken},
      {"a third member is dropped", "{\"x\": [1], \"started_unix\": 77, \"owner_pid\": " + c + "}", taken},
      {"the array form keeps nothing", "[" + c + ", 77]", taken_at_0},
      {"a start as text", "{\"owner_pid\": " + c + ", \"started_unix\": \"77\"}", taken_at_0},
      {"no start", "{\"owner_pid\": " + c + "}", taken_at_0},
      {"a start above the signed range", "{\"owner_pid\": " + c + ", \"started_unix\": 9223372036854775808}",
       taken_at_0},
      {"a start before 1970", "{\"owner_pid\": " + c + ", \"started_unix\": -5}",
       "{\n  \"owner_pid\": 4242,\n  \"started_unix\": -5\n}"},
      {"an owner that has ended", "{\"owner_pid\": " + ended + ", \"started_unix\": 77}", taken},
      {"owner 0", "{\"owner_pid\": 0, \"started_unix\": 77}", taken},
      {"another running owner", "{\"owner_pid\": " + running + ", \"started_unix\": 77}", "",
       IoErrorKind::AlreadyExists,
       "Update lock {L} is held by running process " + running + " (started at unix 77). Another update may be in progress."},
      {"not JSON", "{owner", "", IoErrorKind::InvalidData, "update lock {L}: "},
  };
  for (const HandOverCase& k : cases) {
    SCOPED_TRACE(k.what);
    write_text(lock, k.lock);
    Status done = selfupdate::hand_over_update_lock(lock, kUpdater, client);
    if (!k.after.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().message;
      EXPECT_EQ(read_text(lock), k.after);
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, k.kind);
    std::string message = k.message;
    message.replace(message.find("{L}"), 3, quoted_form(lock));
    EXPECT_EQ(done.error().message.substr(0, message.size()), message);
    EXPECT_EQ(read_text(lock), k.lock) << "a refused hand-over leaves the lock";
  }

  // Locks that cannot be read: no file, or a FIFO (at once, whatever would write to it).
  fs::remove(lock);
  Status missing = selfupdate::hand_over_update_lock(lock, kUpdater, client);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  Status fifo = selfupdate::hand_over_update_lock(lock, kUpdater, client);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().kind, IoErrorKind::InvalidInput);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(lock)));
}

}  // namespace
