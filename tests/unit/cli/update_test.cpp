// What of the update flow needs no server: reading the update service's answer, and the wait for
// a process to end (a real child each time).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/processes.h"
#include "update.h"

using namespace orvik;
using namespace orvik::cli;
using namespace std::chrono_literals;
using orvik::testing::ChildProcess;
using orvik::testing::ended_pid;
using orvik::testing::Launch;

namespace {

TEST(LatestVersion, AnswersAndWhatTheyName) {
  struct Case {
    std::string answer;
    std::string version;  // "" : refused as empty
  };
  const std::vector<Case> cases = {
      {R"({"version":"2.1.0"})", "2.1.0"},
      {"{ \"version\" : \" \\t2.1.0 \\n\" }", "2.1.0"},
      {R"({"name":"orvik-core","version":"3.0","extra":{"version":"x"}})", "3.0"},
      {R"(["2.1.0"])", "2.1.0"},
      {"\"2.1.0\"", "2.1.0"},
      {"  2.1.0\r\n", "2.1.0"},
      {"\"\"2.1.0\"\"", "2.1.0"},
      // Inside the quotes the text stays as it is.
      {"\" 2.1.0 \"", " 2.1.0 "},
      // No usable record: the whole answer is the version.
      {R"({"version":""})", R"({"version":""})"},
      {R"({"version":"  "})", R"({"version":"  "})"},
      {R"({"version":"1","version":"2"})", R"({"version":"1","version":"2"})"},
      {R"({"version":5})", R"({"version":5})"},
      {R"(["1","2"])", R"(["1","2"])"},
      {"<html><body>2.1.0</body></html>", "<html><body>2.1.0</body></html>"},
      {"", ""},
      {" \n\t ", ""},
      {"\"\"", ""},
      {"  \"\"\"  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto version = parse_latest_version(c.answer);
    if (c.version.empty()) {
      ASSERT_FALSE(version.ok());
      EXPECT_EQ(version.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(version.error().message, "Empty version response from update service");
    } else {
      ASSERT_TRUE(version.ok()) << version.error().message;
      EXPECT_EQ(*version, c.version);
    }
  }
}

TEST(ProcessWait, EndsWhenTheProcessHasEnded) {
  // Not running at all: at once.
  EXPECT_TRUE(wait_for_process_exit(static_cast<std::uint32_t>(ended_pid()), 0ms).ok());

  // Ends during the wait; unreaped (the handle reaps it only at its end), it is a zombie, which has ended too.
  ChildProcess brief(Launch{.argv = {"sleep", "0.3"}});
  auto st = wait_for_process_exit(static_cast<std::uint32_t>(brief.pid()), 60s, 10ms);
  EXPECT_TRUE(st.ok()) << st.error().message;
}

TEST(ProcessWait, AProcessThatKeepsRunningTimesOut) {
  ChildProcess lasting(Launch{.argv = {"sleep", "600"}});
  const pid_t pid = lasting.pid();
  auto st = wait_for_process_exit(static_cast<std::uint32_t>(pid), 50ms, 10ms);
  lasting.kill();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(st.error().message, "Process " + std::to_string(pid) + " has not exited within 2 minutes");
}

}  // namespace
