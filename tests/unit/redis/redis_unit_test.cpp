// The Redis manager without a real server: configuration file, path helpers, the liveness client's
// arguments (through a stand-in redis-cli), states and error texts.
#include <gtest/gtest.h>

#include <optional>

#include "logging/log.h"
#include "redis/manager.h"
#include "redis/text.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::redis;
using namespace orvik::testing;
namespace fs = std::filesystem;

namespace {

// Few start attempts, two stop checks and a 20 ms pause keep the waiting loops short.
RedisOptions quick(SupportedOsType os = SupportedOsType::Windows) {
  RedisOptions o;
  o.os = os;
  o.start_attempts = 3;
  o.stop_checks = 2;
  o.pause = std::chrono::milliseconds(20);
  return o;
}

// A section with a fixed version; the host, port and password vary per test.
RedisConfig section(std::string host, int port, std::string password) {
  RedisConfig c;
  c.version = "8.10.2";
  c.host = std::move(host);
  c.port = port;
  c.password = std::move(password);
  return c;
}

}  // namespace

// Every result is wrapped in double quotes. Quotes and backslashes get a backslash, line ends and
// tabs get their letter escapes, other control bytes become \x with two lowercase hex digits, and
// $ stays as it is. For example, "a" followed by 0x01 and 0x7f becomes "a\x01\x7f" in quotes.
TEST(RedisText, QuotedArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"$port", "\"$port\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("a\x01\x7f", 3), "\"a\\x01\\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_argument(c.in), c.out) << c.in;
}

TEST(RedisPaths, StripWindowsUncAndConfPathString) {
  EXPECT_EQ(RedisInstance::strip_windows_unc("\\\\?\\C:\\data\\runtime").string(), "C:\\data\\runtime");
  EXPECT_EQ(RedisInstance::strip_windows_unc("/srv/orvik/runtime").string(), "/srv/orvik/runtime");
  EXPECT_EQ(RedisInstance::strip_windows_unc("\\\\?").string(), "\\\\?");
  EXPECT_EQ(RedisInstance::conf_path_string("/srv/orvik/./runtime/../runtime/redis/data"),
            "/srv/orvik/runtime/redis/data");
  // Relative paths are made absolute; backslashes become forward slashes.
  EXPECT_EQ(RedisInstance::conf_path_string("rel\\dir"), (fs::current_path() / "rel/dir").string());
}

// The search looks in the directory itself and then one level of subdirectories. A file at the top
// wins over one below, and a missing directory gives nothing.
TEST(RedisPaths, FindAssetFileSearchesOneLevelDown) {
  TempRoot root;
  fs::path dir = root.path() / "assets";
  EXPECT_FALSE(RedisInstance::find_asset_file(dir, "RedisService"));  // no directory at all
  write_text(dir / "a" / "b" / "RedisService", "x");
  EXPECT_FALSE(RedisInstance::find_asset_file(dir, "RedisService"));  // two levels down
  write_text(dir / "c" / "RedisService", "x");
  EXPECT_EQ(*RedisInstance::find_asset_file(dir, "RedisService"), dir / "c" / "RedisService");
  write_text(dir / "RedisService", "x");
  EXPECT_EQ(*RedisInstance::find_asset_file(dir, "RedisService"), dir / "RedisService");
}

// With no section, the defaults are written: loopback bind, port 6379 and a commented-out
// requirepass. The Windows form comments out daemonize and pidfile. The file is owner-only, the
// data directory is created, and the stored section equals the default.
TEST(RedisConfigFile, DefaultsAndWindowsForm) {
  TempRoot root{TempRoot::Conf::Shipped};
  RedisInstance r(root.path(), quick());
  fs::create_directories(r.runtime_dir());
  ASSERT_TRUE(r.prepare_configurations(std::nullopt).ok());
  std::string conf = read_text(r.runtime_conf_path());
  EXPECT_NE(conf.find("\nbind \"127.0.0.1\"\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nport 6379\n"), std::string::npos);
  EXPECT_NE(conf.find("\n# requirepass\n"), std::string::npos);
  EXPECT_NE(conf.find("# daemonize omitted on Windows; redis is managed via Windows service"), std::string::npos);
  EXPECT_NE(conf.find("# pidfile omitted on Windows; redis is managed via Windows service"), std::string::npos);
  EXPECT_NE(conf.find("\ndir \"" + RedisInstance::conf_path_string(r.data_location()) + "\"\n"), std::string::npos);
  EXPECT_NE(conf.find("\nlogfile \"" + RedisInstance::conf_path_string(r.runtime_log_path()) + "\"\n"),
            std::string::npos);
  EXPECT_EQ(conf.find('$'), std::string::npos) << conf;
  EXPECT_EQ(mode_of(r.runtime_conf_path()), 0600u);
  EXPECT_TRUE(fs::is_directory(r.data_location()));
  ASSERT_TRUE(r.config());
  EXPECT_EQ(*r.config(), RedisInstance::default_redis_config());
}

// The Linux form keeps daemonize and writes a pidfile line; the host is written exactly as given.
TEST(RedisConfigFile, LinuxFormKeepsDaemonAndPidFile) {
  TempRoot root{TempRoot::Conf::Shipped};
  RedisInstance r(root.path(), quick(SupportedOsType::Linux));
  fs::create_directories(r.runtime_dir());
  ASSERT_TRUE(r.prepare_configurations(section("0.0.0.0", 7000, "")).ok());
  std::string conf = read_text(r.runtime_conf_path());
  EXPECT_NE(conf.find("\ndaemonize yes\n"), std::string::npos);
  EXPECT_NE(conf.find("\npidfile \"" + RedisInstance::conf_path_string(r.runtime_pid_path()) + "\"\n"),
            std::string::npos);
  EXPECT_NE(conf.find("\nbind \"0.0.0.0\"\n"), std::string::npos);  // written unchanged
}

// The password's spaces, quotes, backslash and "$port" text stay inside one quoted requirepass
// argument, with the quote and backslash escaped. The port line still reads 6400, so no
// substitution reached into the password. The password never appears in the log.
TEST(RedisConfigFile, PasswordIsOneQuotedArgumentAndNeverLogged) {
  TempRoot root{TempRoot::Conf::Shipped};
  RedisInstance r(root.path(), quick());
  fs::create_directories(r.runtime_dir());
  log::Capture cap;
  const std::string pw = "s3cr et\"q'uo\\te$port$requirepass";
  ASSERT_TRUE(r.prepare_configurations(section("127.0.0.1", 6400, pw)).ok());
  std::string conf = read_text(r.runtime_conf_path());
  EXPECT_NE(conf.find("\nrequirepass \"s3cr et\\\"q'uo\\\\te$port$requirepass\"\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("\nport 6400\n") != std::string::npos, true);
  EXPECT_EQ(cap.all_text().find("s3cr et"), std::string::npos);
}

// A first successful write sets the baseline. Each bad value (a line break in the password or
// host, a tab in the host, a port outside 1 to 65535) is refused as InvalidInput. The file stays
// unchanged, and the stored section keeps the good password.
TEST(RedisConfigFile, BadValuesAreRefusedBeforeWriting) {
  TempRoot root{TempRoot::Conf::Shipped};
  RedisInstance r(root.path(), quick());
  fs::create_directories(r.runtime_dir());
  ASSERT_TRUE(r.prepare_configurations(section("127.0.0.1", 6400, "good")).ok());
  const std::string before = read_text(r.runtime_conf_path());
  struct Case {
    const char* what;
    RedisConfig c;
  } cases[] = {
      {"newline in password", section("127.0.0.1", 6400, "a\nrequirepass x")},
      {"carriage return in password", section("127.0.0.1", 6400, "a\rb")},
      {"newline in host", section("127.0.0.1\nport 1", 6400, "")},
      {"tab in host", section("127.0.0.1\t", 6400, "")},
      {"port 0", section("127.0.0.1", 0, "")},
      {"port -1", section("127.0.0.1", -1, "")},
      {"port 65536", section("127.0.0.1", 65536, "")},
  };
  for (const auto& c : cases) {
    Status s = r.prepare_configurations(c.c);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().kind, IoErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(read_text(r.runtime_conf_path()), before) << c.what;
    EXPECT_EQ(r.config()->password, "good") << c.what;
  }
}

// Without a template, prepare succeeds but writes no file and stores no section; it only leaves a
// trace line. For a root with no runtime directory it fails with NotFound instead of creating one.
TEST(RedisConfigFile, MissingTemplateWritesNothing) {
  TempRoot root;
  RedisInstance r(root.path(), quick());
  fs::create_directories(r.runtime_dir());
  log::Capture cap;
  ASSERT_TRUE(r.prepare_configurations(section("127.0.0.1", 6400, "x")).ok());
  EXPECT_FALSE(fs::exists(r.runtime_conf_path()));
  EXPECT_FALSE(r.config());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "redis: manager: prepare_configuration: redis.conf not found at ./conf/redis/"));
  // Without a runtime directory nothing is created.
  RedisInstance r2(root.path() / "other", quick());
  Status s = r2.prepare_configurations(std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::NotFound);
}

// A stand-in redis-cli records its arguments and whether REDISCLI_AUTH reached it, then answers as told.
class RedisCliStandIn : public ::testing::Test {
 protected:
  // The server program only has to exist. The client starts out answering PONG with status 0.
  void SetUp() override {
    r = std::make_unique<RedisInstance>(root.path(), quick());
    fs::create_directories(r->assets_dir());
    write_script(r->assets_dir() / "redis-server", "exit 0\n");
    answer("PONG", 0);
  }
  // Rewrites the client script. It records its arguments and its REDISCLI_AUTH value ("unset" if
  // absent), prints the given output, and exits with the given code.
  void answer(const std::string& out, int code) {
    write_script(r->assets_dir() / "redis-cli",
                 "echo \"$@\" > \"" + (records() / "args").string() + "\"\n"
                 "printf '%s' \"${REDISCLI_AUTH-unset}\" > \"" + (records() / "auth").string() + "\"\n"
                 "echo " + out + "\nexit " + std::to_string(code) + "\n");
  }
  // The stand-in runs as the components' account: it records there.
  fs::path records() const { return orvik::testing::account_writable_dir(root.path() / "records"); }
  TempRoot root{TempRoot::Conf::Shipped};
  std::unique_ptr<RedisInstance> r;
};

TEST_F(RedisCliStandIn, PasswordTravelsInTheEnvironment) {
  if (std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ::setenv("REDISCLI_AUTH", "inherited", 1);
  const std::uint16_t port = free_port();
  ServiceListener server(kServiceName, port);  // ours: the registered Redis service
  r->update_configuration(section("0.0.0.0", port, ""));
  ASSERT_TRUE(r->self_test().ok());
  EXPECT_EQ(read_text(records() / "args"), "-h 127.0.0.1 -p " + std::to_string(port) + " PING\n");
  EXPECT_EQ(read_text(records() / "auth"), "unset");

  r->update_configuration(section("localhost", port, "p@ss word"));
  ASSERT_TRUE(r->self_test().ok());
  EXPECT_EQ(read_text(records() / "args"), "-h localhost -p " + std::to_string(port) + " PING\n");
  EXPECT_EQ(read_text(records() / "auth"), "p@ss word");
  ::unsetenv("REDISCLI_AUTH");
}

// No server of ours on the port (nobody, or another program): the client is not run at all.
TEST_F(RedisCliStandIn, OnlyOurServerIsAsked) {
  // In both passes, self_test fails before running the client. It reports NotConnected when
  // nothing listens. It reports AddrInUse, naming this process's pid, when the in-process listener
  // holds the port. In both cases the status is Stopped.
  const std::uint16_t port = free_port();
  r->update_configuration(section("127.0.0.1", port, ""));
  for (bool squatted : {false, true}) {
    SCOPED_TRACE(squatted ? "another program listens" : "nobody listens");
    std::optional<SilentListener> other;
    if (squatted) other.emplace(SilentListener::Options{.port = port});
    Status s = r->self_test();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, squatted ? IoErrorKind::AddrInUse : IoErrorKind::NotConnected);
    const std::string why = squatted ? "redis: port " + std::to_string(port) + " is held by pid " + std::to_string(::getpid())
                                     : "redis: nobody listens on port " + std::to_string(port);
    EXPECT_EQ(s.error().message.rfind("redis: manager: self_test: " + why, 0), 0u) << s.error().message;
    EXPECT_FALSE(fs::exists(records() / "args")) << "the client was run";
    EXPECT_EQ(r->check_status(), ComponentState::Stopped);
  }
}

// Success needs both the PONG reply and a zero exit status. Any other combination fails as Other
// with the output quoted, and check_status follows suit, returning Running only on success.
TEST_F(RedisCliStandIn, PongAndExitCodeAreBothNeeded) {
  struct Case {
    std::string out;
    int code;
    bool ok;
  } cases[] = {{"PONG", 0, true}, {"PONG", 1, false}, {"NOAUTH_Authentication_required.", 0, false}};
  if (std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::uint16_t port = free_port();
  ServiceListener server(kServiceName, port);  // ours: the registered Redis service
  r->update_configuration(section("127.0.0.1", port, ""));
  for (const auto& c : cases) {
    answer(c.out, c.code);
    Status s = r->self_test();
    EXPECT_EQ(s.ok(), c.ok) << c.out << " " << c.code;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind, IoErrorKind::Other);
      EXPECT_EQ(s.error().message.rfind("redis: manager: self_test: PING failed stdout=" + c.out, 0), 0u)
          << s.error().message;
    }
    // Our server listens: the client's answer decides.
    EXPECT_EQ(r->check_status(), c.ok ? ComponentState::Running : ComponentState::Stopped);
  }
}

// One instance is walked through several states. A missing server program gives Uninitialized and
// an error line.
TEST_F(RedisCliStandIn, StatesAndErrorTexts) {
  // No server program: Uninitialized.
  fs::remove(r->assets_dir() / "redis-server");
  log::Capture cap;
  EXPECT_EQ(r->check_status(), ComponentState::Uninitialized);
  EXPECT_TRUE(cap.contains(log::Level::Error, "redis: manager: check_status: redis-server not found."));
  write_script(r->assets_dir() / "redis-server", "exit 0\n");

  // Stop does nothing unless Running.
  EXPECT_TRUE(r->stop().ok());
  EXPECT_EQ(r->state(), ComponentState::Uninitialized);

  // Start without redis.conf: NotFound naming it; the state stays as the check found it.
  answer("nothing", 1);
  Status s = r->start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(s.error().message, "Asset not found at location " + r->runtime_conf_path().string());
  EXPECT_EQ(r->state(), ComponentState::Stopped);

  // Logs without a log file.
  auto l = r->logs();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(l.error().message, "redis: manager: logs: service not started or log files got deleted.");

  // Unsupported kind.
  RedisInstance unsupported(root.path(), quick(SupportedOsType::NotSupported));
  // For an unsupported kind, start fails as Unsupported and leaves the state at Error.
  s = unsupported.start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(unsupported.state(), ComponentState::Error);
}

// Uninstall deletes the data and log files but keeps the runtime directory, now empty, and the
// assets. It also resets the state to Uninitialized.
TEST_F(RedisCliStandIn, UninstallEmptiesTheRuntimeDirectoryAndKeepsAssets) {
  write_text(r->runtime_dir() / "data" / "dump.rdb", "x");
  write_text(r->runtime_log_path(), "log");
  log::Capture cap;
  ASSERT_TRUE(r->uninstall().ok());
  EXPECT_TRUE(fs::is_directory(r->runtime_dir()));
  EXPECT_TRUE(fs::is_empty(r->runtime_dir()));
  EXPECT_TRUE(fs::exists(r->assets_dir() / "redis-server"));
  EXPECT_EQ(r->state(), ComponentState::Uninitialized);
  // No wrapper and no service: one error line, success.
  EXPECT_TRUE(cap.contains("OrvikREDIS has not been started on this machine"));
  // A file where the runtime directory's parent should be: the re-creation fails with an error.
  fs::remove_all(root.path() / "runtime");
  write_text(root.path() / "runtime", "in the way");
  Status s = r->uninstall();
  ASSERT_FALSE(s.ok());
}
