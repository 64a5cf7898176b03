// Pid files of daemons: the wait after a launch, the read for a stop and the kill, with the texts operators
// see in the log and in answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "component/pid_file.h"
#include "platform/account.h"
#include "support/processes.h"
#include "support/files.h"
#include "support/temp_root.h"

using namespace orvik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PidFileTest : public ::testing::Test {
 protected:
  pid_file::Daemon daemon(bool trim_blanks) {
    return pid_file::Daemon{"redis", dir_ / "redis.pid", trim_blanks, "start failure text"};
  }
  void put(const std::string& text) { orvik::testing::write_text(dir_ / "redis.pid", text); }

  orvik::testing::TempRoot temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(PidFileTest, TextsThatHoldAPid) {
  struct Case {
    std::string text;
    bool trim_blanks;
    std::optional<std::uint64_t> pid;
  };
  const Case cases[] = {
      {"4242", false, 4242},      {"4242\n", false, 4242},  {"4242\r\n", false, 4242},
      {" 4242\n", false, {}},     {" 4242 \n", true, 4242}, {"\t4242", true, 4242},
      {"", true, {}},             {"42a", true, {}},        {"-1", true, {}},
      {"99999999999999999999", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + (c.trim_blanks ? " trimmed" : ""));
    put(c.text);
    log::Capture cap;
    auto got = pid_file::await(daemon(c.trim_blanks), 1, 1ms);
    if (c.pid) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.pid);
      EXPECT_EQ(*pid_file::for_stop(daemon(c.trim_blanks), std::nullopt), *c.pid);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(got.error().message, "start failure text");
      EXPECT_TRUE(cap.contains(log::Level::Error,
                               "redis: manager: start: could not parse pid file for PID invalid digit found in string"));
      auto stop = pid_file::for_stop(daemon(c.trim_blanks), std::nullopt);
      ASSERT_FALSE(stop.ok());
      EXPECT_EQ(stop.error().message,
                "redis: manager: stop: cannot get pid from pid file. Check log file for details");
    }
  }
}

// The daemon's account writes the file: its text reaches the log escaped and bounded, and a file past the few
// KiB a pid takes is refused unread.
TEST_F(PidFileTest, AnUnreadableTextShowsEscapedAndBounded) {
  {
    put("42\n" + std::string(100000, 'x'));
    auto huge = pid_file::for_stop(daemon(false), std::nullopt);
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().message.find("larger than 4096 bytes"), std::string::npos) << huge.error().message;
  }
  put("42\n2026-01-01 00:00:00 UTC: ERROR - forged\n" + std::string(3000, 'x'));
  log::Capture cap;
  EXPECT_FALSE(pid_file::await(daemon(false), 1, 1ms).ok());
  EXPECT_FALSE(pid_file::for_stop(daemon(false), std::nullopt).ok());
  EXPECT_TRUE(cap.contains(R"(PID content: "42\n2026-01-01 00:00:00 UTC: ERROR - forged\nxxx)")) << cap.all_text();
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.message.find('\n'), std::string::npos);
    EXPECT_LE(line.message.size(), 2 * kLoggedTextLimit);
  }
}

TEST_F(PidFileTest, AMissingFileIsAwaitedThenReported) {
  log::Capture cap;
  auto got = pid_file::await(daemon(true), 3, 1ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, IoErrorKind::NotFound);
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  const std::string where = std::string(1, '"').append((dir_ / "redis.pid").string()).append(1, '"');
  int warned = 0;
  for (const auto& line : cap.lines()) {
    if (line.level == log::Level::Warn && line.message == "redis: manager: start: redis PID not found at " + where) {
      EXPECT_EQ(line.target, "orvik_bus::redis::manager");
      ++warned;
    }
  }
  EXPECT_EQ(warned, 3);
  EXPECT_TRUE(cap.contains(log::Level::Error,
                           "redis: manager: start: redis PID not found at " + where + ". Failed to start PID"));

  // A file that appears during the wait ends it (the wait is long enough for a busy machine to run the
  // writer).
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    put("77\n");
  });
  auto waited = pid_file::await(daemon(false), 1000, 10ms);
  late.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message;
  EXPECT_EQ(*waited, 77u);

  // So does the number written into a file that was created empty (the daemon's own order).
  put("");
  std::thread filled([&] {
    std::this_thread::sleep_for(50ms);
    put("78\n");
  });
  waited = pid_file::await(daemon(false), 1000, 10ms);
  filled.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message;
  EXPECT_EQ(*waited, 78u);

  // A stop without a known pid and without the file.
  fs::remove(dir_ / "redis.pid");
  auto stop = pid_file::for_stop(daemon(true), std::nullopt);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(*pid_file::for_stop(daemon(true), 1234), 1234u);  // a known pid needs no file
}

// The account can write any pid into the file: only the daemon's program run as the component account is
// killed; anything else is left alone and the file, which names nothing of ours, goes.
TEST_F(PidFileTest, KillEndsOnlyOurDaemonAndForgetsAnythingElse) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    bool as_account;
    fs::path program;
    bool killed;
  };
  const Row rows[] = {
      {"the daemon's program run as the account", true, self, true},
      {"another program run as the account", true, "/nonexistent/usr/local/bin/redis-server", false},
      {"the daemon's program run as another account", false, self, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.as_account && !root) continue;  // another account takes root to switch to
    const uid_t account = platform::account::component_uid();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Root's child stays root unless it becomes the account.
      if (r.as_account && root && (::setgid(account) != 0 || ::setuid(account) != 0)) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not come up";
    ::close(ready[0]);
    put(std::to_string(child));
    ASSERT_TRUE(pid_file::kill_or_forget(daemon(true), static_cast<std::uint64_t>(child), r.program).ok());
    int st = 0;
    if (r.killed) {
      ASSERT_EQ(::waitpid(child, &st, 0), child);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
      EXPECT_TRUE(fs::exists(dir_ / "redis.pid"));  // the daemon's own file stays when it was killed
    } else {
      EXPECT_EQ(::waitpid(child, &st, WNOHANG), 0) << "signalled";
      EXPECT_FALSE(fs::exists(dir_ / "redis.pid"));
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &st, 0), child);
    }
  }
  // Gone: the stale file is removed.
  const pid_t gone = orvik::testing::ended_pid();
  put(std::to_string(gone));
  ASSERT_TRUE(pid_file::kill_or_forget(daemon(true), static_cast<std::uint64_t>(gone), self).ok());
  EXPECT_FALSE(fs::exists(dir_ / "redis.pid"));
}

}  // namespace
