// How the core and web application managers report the preparation of their dependency: fixed texts, in
// the application's log target.
#include <gtest/gtest.h>

#include "dependency/dependency_state.h"
#include "logging/log.h"

using namespace orvik;

// Each case runs prepared_for twice, once with success and once with a failing cause. Each run has
// its own log capture, and the inner block ends the first capture before the second opens, so one
// run's lines never count for the other.
TEST(PreparedFor, ReportsInTheApplicationsTarget) {
  struct Case {
    const char* dependency;
    const char* application;
    const char* ready;
    const char* failed_line;
    const char* failed_error;
  } cases[] = {
      {"nodejs", "orvik-core", "nodejs is ready for orvik-core",
       "nodejs dependency initialization\n                    failed for orvik-core ", "orvik-core: manager: prepare: "},
      {"nginx", "orvik-web-app", "nginx is ready for orvik-web-app",
       "nginx dependency initialization\n                    failed for orvik-web-app ",
       "orvik-web-app: manager: prepare: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.application);
    {
      log::Capture cap;
      EXPECT_TRUE(dependency::prepared_for("app::target", c.dependency, c.application, Ok()).ok());
      ASSERT_EQ(cap.lines().size(), 1u);
      EXPECT_EQ(cap.lines()[0].target, "app::target");
      EXPECT_TRUE(cap.contains(log::Level::Trace, c.ready));
    }
    log::Capture cap;
    const IoError cause(IoErrorKind::NotFound, "Asset not found at location /a/node");
    auto st = dependency::prepared_for("app::target", c.dependency, c.application, cause);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::Other);
    // A NotFound cause comes back as kind Other, with the application's prefix in front of the
    // cause's debug text, e.g. "orvik-core: manager: prepare: " followed by cause.debug().
    EXPECT_EQ(st.error().message, c.failed_error + cause.debug());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].level, log::Level::Trace);
    EXPECT_EQ(cap.lines()[0].target, "app::target");
    // The failure is logged at Trace with the same debug text. The line break and padding inside
    // the fixed wording are part of the expected message.
    EXPECT_EQ(cap.lines()[0].message, c.failed_line + cause.debug());
  }
}
