// Manager operations that need no running application: files, logs, refusals and state.
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log.h"
#include "orvik_settings.h"
#include "orvikcore/manager.h"
#include "support/env.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::orvikcore;
using namespace orvik::testing;

namespace {

// Shortens the manager's waits so tests that reach start or status checks finish fast: start_pause
// becomes 50 ms, self_tests becomes two, and both port_free_limit and self_test_limit become two
// seconds.
OrvikCoreOptions quick() {
  OrvikCoreOptions o;
  o.start_pause = std::chrono::milliseconds(50);
  o.self_tests = 2;
  o.port_free_limit = std::chrono::seconds(2);
  o.self_test_limit = std::chrono::seconds(2);
  return o;
}

}  // namespace

// Checks what a fresh instance holds before any call: a trace line on creation, the Uninitialized
// state, locations under the root, and every default configuration value.
TEST(CoreManager, CreationAndDefaults) {
  TempRoot root;
  log::Capture cap;
  OrvikCoreInstance m(root.path());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "OrvikCORE instance created."));
  EXPECT_EQ(m.state(), ComponentState::Uninitialized);
  // The "./" segment stays in the path texts the logs and errors show.
  EXPECT_EQ(m.asset_location().string(), (root.path() / "./assets/orvik-core").string());
  EXPECT_EQ(m.runtime_location().string(), (root.path() / "./runtime/orvik-core").string());
  EXPECT_EQ(m.name(), "orvik-core");
  // The one-argument constructor yields the Windows kind; the Linux kind has to be set in the
  // options, as StartOnLinuxKindIsUnsupported does.
  EXPECT_EQ(m.os(), SupportedOsType::Windows);
  const auto& c = m.config();
  EXPECT_FALSE(c.version);
  EXPECT_EQ(c.ssl_file_path, "../config/ssl/");
  EXPECT_EQ(c.app_url, c.server_name);
  EXPECT_EQ(c.ota_token, "demo_ident");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.mqtt_port, 1883);
  EXPECT_EQ(c.mqtt_mask_port, 1883);
  EXPECT_EQ(c.dbhost, "localhost");
  EXPECT_EQ(c.dbport, 5432);
  EXPECT_EQ(c.dbuser, settings::kDefaultDbUser);
  EXPECT_EQ(c.dbpassword, settings::kDefaultDbPassword);
  EXPECT_EQ(c.dbname, settings::kDefaultDbName);
  // None of the three reporting flags is set by default.
  EXPECT_FALSE(c.report_server || c.report_data_port || c.record_cabinet_data);
}

TEST(CoreManager, StatusWithoutApplicationFiles) {
  TempRoot root;
  OrvikCoreInstance m(root.path(), quick());
  OrvikCoreConfig c = default_core_config();
  // free_port gives a port nothing listens on, so the installed application reads as Stopped and
  // not as running.
  c.port = free_port();
  EXPECT_EQ(m.check_status(c), ComponentState::Uninitialized);
  EXPECT_EQ(m.config(), c);
  write_text(m.asset_location() / "main.js", "");
  // The argument-free form reuses the configuration stored by the call above.
  EXPECT_EQ(m.check_status(), ComponentState::Uninitialized);
  std::filesystem::create_directories(m.asset_location() / "node_modules");
  // Installed, nothing listens: stopped.
  EXPECT_EQ(m.check_status(), ComponentState::Stopped);
  // A port out of range fails the reconciliation.
  c.port = 70000;
  // The capture begins here so the checked line can only come from the failed reconciliation
  // below.
  log::Capture cap;
  EXPECT_EQ(m.check_status(c), ComponentState::Error);
  EXPECT_TRUE(cap.contains("orvikcore: windows: reconcile failed: "));
}

TEST(CoreManager, StartRefusals) {
  TempRoot root;
  OrvikCoreInstance m(root.path(), quick());
  OrvikCoreConfig c = default_core_config();
  // Zero, a negative port and one past 65535 are each refused as InvalidInput.
  for (int bad : {0, -80, 65536}) {
    c.port = bad;
    Status st = m.start(c);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << st.error().message;
  }
  // Never installed: the asset directory does not resolve.
  c.port = free_port();
  // The placeholder creates the parent of the asset location but not the asset directory, so
  // canonicalizing the asset path fails with NotFound.
  write_text(m.asset_location().parent_path() / "placeholder", "");
  Status st = m.start(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_NE(st.error().message.find("] canonicalize asset_location \"" + m.asset_location().string() + "\": "),
            std::string::npos)
      << st.error().message;
  // rfind at position 0 checks that the message begins with the manager's source location.
  EXPECT_EQ(st.error().message.rfind("[src/orvikcore/manager", 0), 0u) << st.error().message;
}

TEST(CoreManager, StartOnLinuxKindIsUnsupported) {
  TempRoot root;
  OrvikCoreOptions linux_kind = quick();
  linux_kind.os = SupportedOsType::Linux;
  OrvikCoreInstance m(root.path(), linux_kind);
  write_text(m.asset_location() / "main.js", "");
  std::filesystem::create_directories(m.asset_location() / "node_modules");
  // A stale log from an earlier run lets the last check show that start emptied it before refusing
  // the Linux kind.
  write_text(m.runtime_location() / "serverapp.log", "old run");
  OrvikCoreConfig c = default_core_config();
  c.port = free_port();
  log::Capture cap;
  Status st = m.start(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(st.error().message, "Unsupported OS: Trying to start in unsupported OS");
  // A refused start leaves the instance in the Error state.
  EXPECT_EQ(m.state(), ComponentState::Error);
  EXPECT_TRUE(cap.contains(log::Level::Error, "Unsupported OS"));
  // The old log was reset before the launch step.
  EXPECT_EQ(read_text(m.runtime_location() / "serverapp.log"), "");
}

TEST(CoreManager, LogsPickCurrentThenLastRotated) {
  TempRoot root;
  OrvikCoreInstance m(root.path());
  auto dir = m.runtime_location();
  std::filesystem::create_directories(dir);
  // An existing but empty runtime directory holds neither a current nor a rotated log, which gives
  // InvalidData.
  auto none = m.logs();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(none.error().message, "service not started or log files got deleted.");

  write_text(dir / "serverapp.log.1", "one");
  // With .1, .10 and .2 present the expected answer is "two", so serverapp.log.2 is picked over
  // serverapp.log.10; serverapp.logX and zzz are not treated as rotations.
  write_text(dir / "serverapp.log.10", "ten");
  write_text(dir / "serverapp.log.2", "two");
  write_text(dir / "serverapp.logX", "not a rotation");
  write_text(dir / "zzz", "other");
  EXPECT_EQ(*m.logs(), "two");
  // Once the current log exists it wins over every rotation.
  write_text(dir / "serverapp.log", "current");
  EXPECT_EQ(*m.logs(), "current");

  // Without the runtime directory the listing fails, and its error is the answer.
  std::filesystem::remove_all(dir);
  auto unlisted = m.logs();
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().kind, IoErrorKind::NotFound) << unlisted.error().message;
}

TEST(CoreManager, UninstallAndReconfigureWhileStopped) {
  TempRoot root;
  OrvikCoreInstance m(root.path(), quick());
  write_text(m.asset_location() / "main.js", "");
  write_text(m.runtime_location() / "serverapp.log", "x");
  OrvikCoreConfig c = default_core_config();
  c.port = free_port();
  // The configuration is stored directly so the reconfigure call below has a baseline to change.
  m.update_configuration(c);

  OrvikCoreConfig changed = c;
  changed.dbname = "other";
  // Reconfiguring while stopped keeps the installed files and leaves the instance Stopped.
  ASSERT_TRUE(m.reconfigure(changed).ok());
  EXPECT_EQ(m.config().dbname, "other");
  EXPECT_EQ(m.state(), ComponentState::Stopped);
  EXPECT_TRUE(std::filesystem::exists(m.asset_location() / "main.js"));

  ASSERT_TRUE(m.uninstall().ok());
  EXPECT_EQ(m.state(), ComponentState::Uninitialized);
  EXPECT_FALSE(std::filesystem::exists(m.asset_location()));
  // Uninstall removes the asset directory, and empties the runtime directory while keeping the
  // directory itself.
  ASSERT_TRUE(std::filesystem::is_directory(m.runtime_location()));
  EXPECT_TRUE(std::filesystem::is_empty(m.runtime_location()));
}

TEST(CoreManager, PidFileIsWholeDecimal) {
  TempRoot root;
  OrvikCoreInstance m(root.path());
  ASSERT_TRUE(m.write_pid_file(4242).ok());
  // The pid is written as bare decimal digits, with no trailing newline.
  EXPECT_EQ(read_text(m.pid_file()), "4242");
  m.remove_pid_file();
  EXPECT_FALSE(std::filesystem::exists(m.pid_file()));
  // A second removal of a missing pid file raises nothing.
  m.remove_pid_file();  // already gone: no complaint
  // A regular file where the runtime directory belongs.
  std::filesystem::remove_all(m.runtime_location());
  write_text(m.runtime_location(), "");
  // With a regular file at the runtime path, the pid file cannot be written, and the write reports
  // failure.
  EXPECT_FALSE(m.write_pid_file(1).ok());
}

TEST(CoreManager, VersionsAreCheckedBeforeAnyDownload) {
  TempRoot root;
  // Points the repository at a local address, so the refusals below must come from the version
  // check and not from a download.
  orvik::testing::ScopedEnv no_repository("ORVIK_REPOSITORY_URL", "http://127.0.0.1:9/");
  OrvikCoreInstance m(root.path());
  // Each version has a parent step, an empty segment, a slash, is empty, or holds a space or
  // newline; each is refused as InvalidInput and the state stays Uninitialized.
  for (const char* v : {"../1.0.0", "1..0", "1.0/0", "", "1.0 0", "a\nb"}) {
    Status st = m.reinitialized(false, false, v);
    ASSERT_FALSE(st.ok()) << v;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << v << ": " << st.error().message;
    EXPECT_EQ(m.state(), ComponentState::Uninitialized);
  }
}
