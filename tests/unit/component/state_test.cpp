/*
 * Pins the exact texts that name component states, supported systems and distributions, and the
 * error that refuses a reinit while the service runs. Each expectation compares whole strings, so
 * any change of spelling or case fails here.
 */
#include <gtest/gtest.h>

#include "utils/os_release.h"
#include "component/state.h"

using namespace orvik;

TEST(StateTest, NamesOfStatesKindsAndDistros) {
  EXPECT_EQ(get_state_string(ComponentState::Uninitialized), "uninitialized");
  EXPECT_EQ(get_state_string(ComponentState::Initialized), "initialized");
  EXPECT_EQ(get_state_string(ComponentState::Running), "running");
  EXPECT_EQ(get_state_string(ComponentState::Stopped), "stopped");
  EXPECT_EQ(get_state_string(ComponentState::Error), "error");

  EXPECT_STREQ(os_type_display(SupportedOsType::Linux), "linux");
  EXPECT_STREQ(os_type_display(SupportedOsType::Windows), "windows");
  EXPECT_STREQ(os_type_display(SupportedOsType::NotSupported), "not_supported_os");

  EXPECT_STREQ(distro_name(SupportedDistro::Ubuntu22_04), "Ubuntu22_04");
  EXPECT_STREQ(distro_name(SupportedDistro::Debian12), "Debian12");
  EXPECT_STREQ(distro_name(SupportedDistro::NotSupported), "NotSupported");
}

// Kind and message are both pinned; the message names --force as the way past the refusal.
TEST(StateTest, ReinitRunningError) {
  IoError e = reinit_running_error();
  EXPECT_EQ(e.kind, IoErrorKind::Other);
  EXPECT_EQ(e.message, "service is running; pass --force to reinit");
}
