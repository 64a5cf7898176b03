// Supervision helpers that need no core application: path normalisation, texts, port checks and waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "logging/log.h"
#include "orvikcore/manager.h"
#include "orvikcore/windows_process.h"
#include "support/ports.h"

using namespace orvik;
using namespace orvik::orvikcore;
namespace wp = orvik::orvikcore::windows_process;

TEST(CoreSupervision, NormalizeWinPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\\?\C:/Data/NodeJS\node.exe)", R"(c:\data\nodejs\node.exe)"},
      {"C:/X/Y", R"(c:\x\y)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"ÄB", "Äb"},  // only ASCII letters change
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::normalize_win_path(c.in), c.out) << c.in;
}

// Pids show as Some(n) or None. Durations show as whole seconds, as milliseconds below a second,
// or as fractional seconds such as 1.5s.
TEST(CoreSupervision, TextsOfPidsAndDurations) {
  EXPECT_EQ(wp::optional_pid_text(4242u), "Some(4242)");
  EXPECT_EQ(wp::optional_pid_text(std::nullopt), "None");
  EXPECT_EQ(wp::short_duration(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(wp::short_duration(std::chrono::milliseconds(200)), "200ms");
  EXPECT_EQ(wp::short_duration(std::chrono::milliseconds(1500)), "1.5s");
  log::Capture cap;
  wp::log_reconcile(80, 4242u, std::nullopt);
  EXPECT_TRUE(cap.contains(log::Level::Info, "orvikcore: windows: reconcile port=80 listener_pid=Some(4242) file_pid=None"));
}

// Ports must lie in 1..65535, and anything else is InvalidInput. A pid text may have surrounding
// white space and one leading plus. A minus sign, trailing text, inner spaces, a doubled or lone
// plus, and values above 4294967295 are refused.
TEST(CoreSupervision, PortRangeAndPidText) {
  for (int bad : {0, -1, 65536, 1 << 20}) {
    auto r = checked_port(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(*checked_port(1), 1);
  EXPECT_EQ(*checked_port(65535), 65535);

  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {{" +4242\n", 4242u}, {"4242", 4242u}, {"4242abc", std::nullopt}, {"-1", std::nullopt},
               {"", std::nullopt},  {"  ", std::nullopt}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
               {"++1", std::nullopt}, {"12 34", std::nullopt}, {"+", std::nullopt},
               // Leading zeros do not count towards the size of the number.
               {"000000004242", 4242u}, {"00004294967295", 4294967295u}, {"00004294967296", std::nullopt},
               {"0", 0u}};
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << '"' << c.text << '"';
}

// The match compares the process executable with the given path after normalising it, so a "."
// component makes no difference. Pid 0 never counts as an existing process.
TEST(CoreSupervision, OwnProcessIsNotOurNode) {
  // This test program is not the packaged node, neither by path nor by directory.
  EXPECT_FALSE(wp::is_our_orvik_core_process(::getpid(), "/nonexistent/assets/nodejs/node"));
  // On Linux, /proc/self/exe is a symlink to the running binary, which gives the path that must
  // match.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_TRUE(wp::is_our_orvik_core_process(::getpid(), self));
  EXPECT_TRUE(wp::is_our_orvik_core_process(::getpid(), self.parent_path() / "." / self.filename()));
  EXPECT_FALSE(wp::process_exists(0));
  EXPECT_FALSE(wp::is_our_orvik_core_process(0, self));
}

TEST(CoreSupervision, PortWaitTimesOutWhileHeld) {
  // Held in an optional built in place, so the listener can be closed mid-test with reset().
  std::optional<orvik::testing::SilentListener> holder(std::in_place);
  ASSERT_TRUE(holder->ok());
  const auto port = holder->port();

  log::Capture cap;
  // While this process holds the port, the wait times out with TimedOut. The message names the
  // holding pid and the limit formatted by short_duration, and a warning is logged.
  Status st = wp::wait_until_port_free(port, std::chrono::milliseconds(500));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(st.error().message,
            "port " + std::to_string(port) + " still held by pid " + std::to_string(::getpid()) + " after 500ms");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "orvikcore: windows: waiting for port " + std::to_string(port) +
                                                 " (held by pid " + std::to_string(::getpid()) + ")"));
  holder.reset();
  // Once the listener is gone, the same wait succeeds.
  EXPECT_TRUE(wp::wait_until_port_free(port, std::chrono::milliseconds(500)).ok());
}
