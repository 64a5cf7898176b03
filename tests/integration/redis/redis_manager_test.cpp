// The Redis manager end to end: the real Redis package from the local repository, run as the "OrvikREDIS"
// service of the platform layer, with the password really checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include "logging/log.h"
#include "platform/firewall.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "platform/services.h"
#include "redis/manager.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_root.h"
#include "support/guards.h"
#include "support/repository.h"
#include "support/start_request.h"

using namespace orvik;
using namespace orvik::redis;
using namespace orvik::testing;
namespace fs = std::filesystem;
namespace svc = orvik::platform::services;
namespace proc = orvik::platform::process;

namespace {

RedisOptions quick(SupportedOsType os = SupportedOsType::Windows) {
  RedisOptions o;
  o.os = os;
  o.start_attempts = 100;
  o.stop_checks = 5;
  o.pause = std::chrono::milliseconds(100);
  return o;
}

RedisConfig section(std::string host, int port, std::string password) {
  RedisConfig c;
  c.version = "8.10.2";
  c.host = std::move(host);
  c.port = port;
  c.password = std::move(password);
  return c;
}

// redis-cli of the package, the password (if any) through the environment.
std::string ping(const RedisInstance& r, int port, const std::optional<std::string>& password,
                 const std::string& host = "127.0.0.1") {
  proc::SpawnOptions o;
  o.program = r.assets_dir() / "redis-cli";
  o.args = {"-h", host, "-p", std::to_string(port), "PING"};
  if (password) o.env_set["REDISCLI_AUTH"] = *password;
  else o.env_remove.push_back("REDISCLI_AUTH");
  auto out = proc::run(o, std::chrono::seconds(10));
  return out.ok() ? out->stdout_text + out->stderr_text : "run failed: " + out.error().message;
}

bool firewall_has(const std::string& name, int port) {
  auto rules = platform::firewall::rules();
  if (!rules.ok()) return false;
  for (const auto& r : *rules)
    if (r.name == name && r.port == port) return true;
  return false;
}

class RedisE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repo.ok()); }
  TempRoot root{TempRoot::Conf::Shipped};
  PackageRepository repo{root.path()};
  ServiceGuard guard{kServiceName};
};

}  // namespace

TEST_F(RedisE2E, WholeLifeCycle) {
  RedisInstance r(root.path(), quick());
  EXPECT_EQ(r.check_status(), ComponentState::Uninitialized);

  // Reinitialize: package unpacked, configuration written, service registered (not running).
  ASSERT_TRUE(r.reinitialized(false, false).ok());
  EXPECT_EQ(r.state(), ComponentState::Initialized);
  EXPECT_TRUE(fs::exists(r.assets_dir() / "RedisService"));
  auto s = svc::open(kServiceName);
  ASSERT_TRUE(s.ok()) << s.error().message;
  auto cfg = s->config();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->executable.filename(), "redis-server");
  EXPECT_EQ(cfg->arguments.at(0), r.runtime_conf_path().string());
  EXPECT_EQ(svc::open(kServiceName)->query_status()->state, svc::ServiceState::Stopped);

  // Start with a password holding quotes, spaces, a backslash and dollar signs.
  const int port = free_port();
  const std::string pw = "p a\"s's\\w$port$requirepass";
  log::Capture cap;
  Status st = start_request<SelfTest::Yes>(r, section("127.0.0.1", port, pw));
  ASSERT_TRUE(st.ok()) << st.error().message << "\n" << read_text(r.runtime_log_path());
  EXPECT_EQ(r.state(), ComponentState::Running);
  EXPECT_EQ(mode_of(r.runtime_conf_path()), 0600u);
  EXPECT_TRUE(firewall_has("OrvikREDIS", port));
  EXPECT_NE(ping(r, port, pw).find("PONG"), std::string::npos);
  std::string wrong = ping(r, port, "wrong");
  EXPECT_EQ(wrong.find("PONG"), std::string::npos) << wrong;
  EXPECT_EQ(ping(r, port, std::nullopt).find("PONG"), std::string::npos);
  EXPECT_EQ(cap.all_text().find("p a\"s"), std::string::npos) << "password in a log line";
  // The password never reaches a command line: neither the service's nor the client's.
  auto registered = svc::open(kServiceName)->config();
  ASSERT_TRUE(registered.ok());
  for (const auto& a : registered->arguments) EXPECT_EQ(a.find("p a\"s"), std::string::npos);

  // A wrong password in the section: the check finds no answer.
  r.update_configuration(section("127.0.0.1", port, "wrong"));
  EXPECT_EQ(r.check_status(), ComponentState::Stopped);
  r.update_configuration(section("127.0.0.1", port, pw));
  EXPECT_EQ(r.check_status(), ComponentState::Running);
  // Starting a running server changes nothing.
  ASSERT_TRUE(r.start().ok());

  // A section with another port (a modify): the check reads Stopped while the server runs. Its start
  // leaves it running, and the stop ends it whatever state was recorded.
  r.update_configuration(section("127.0.0.1", free_port(), pw));
  EXPECT_EQ(r.check_status(), ComponentState::Stopped);
  st = r.start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("redis runs (pid "), std::string::npos) << st.error().message;
  EXPECT_TRUE(has_listener(port));
  ASSERT_TRUE(r.stop().ok());
  EXPECT_EQ(r.state(), ComponentState::Stopped);
  EXPECT_FALSE(has_listener(port));
  EXPECT_EQ(svc::open(kServiceName)->query_status()->state, svc::ServiceState::Stopped);
  r.update_configuration(section("127.0.0.1", port, pw));
  ASSERT_TRUE(r.start().ok());
  EXPECT_EQ(r.check_status(), ComponentState::Running);

  auto logs = r.logs();
  ASSERT_TRUE(logs.ok());
  EXPECT_NE(logs->find("Ready to accept connections"), std::string::npos) << *logs;

  // Reinitialize a running server without force: refused, still running.
  st = r.reinitialized(false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "service is running; pass --force to reinit");
  EXPECT_EQ(r.state(), ComponentState::Running);

  // Stop.
  ASSERT_TRUE(r.stop().ok());
  EXPECT_EQ(r.state(), ComponentState::Stopped);
  EXPECT_EQ(svc::open(kServiceName)->query_status()->state, svc::ServiceState::Stopped);
  EXPECT_FALSE(has_listener(port));

  // Reconfigure while stopped: new port written and registered, still stopped.
  const int port2 = free_port();
  ASSERT_TRUE(r.reconfigure(section("127.0.0.1", port2, pw)).ok());
  EXPECT_EQ(r.state(), ComponentState::Stopped);
  EXPECT_NE(read_text(r.runtime_conf_path()).find("\nport " + std::to_string(port2) + "\n"), std::string::npos);
  auto reg2 = svc::open(kServiceName)->config();
  ASSERT_TRUE(reg2.ok());
  auto args = reg2->arguments;
  EXPECT_NE(std::find(args.begin(), args.end(), std::to_string(port2)), args.end());
  ASSERT_TRUE(r.start().ok());
  EXPECT_NE(ping(r, port2, pw).find("PONG"), std::string::npos);

  // Reconfigure while running: restarted with the new password.
  ASSERT_TRUE(r.reconfigure(section("127.0.0.1", port2, "second")).ok());
  EXPECT_EQ(r.state(), ComponentState::Running);
  EXPECT_NE(ping(r, port2, "second").find("PONG"), std::string::npos);
  EXPECT_EQ(ping(r, port2, pw).find("PONG"), std::string::npos);

  // Forced reinitialisation keeps a backup of the data directory; with purge there is no new one.
  write_text(r.data_location() / "marker", "x");
  ASSERT_TRUE(r.reinitialized(true, false).ok());
  EXPECT_EQ(r.state(), ComponentState::Initialized);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(r.runtime_dir()))
    if (e.path().filename().string().rfind("data.bak.", 0) == 0) {
      ++backups;
      EXPECT_TRUE(fs::exists(e.path() / "marker"));
    }
  EXPECT_EQ(backups, 1);
  EXPECT_FALSE(fs::exists(r.data_location() / "marker"));
  EXPECT_EQ(svc::open(kServiceName)->query_status()->state, svc::ServiceState::Stopped);
  // The reinitialised file is written from the section in force.
  EXPECT_NE(read_text(r.runtime_conf_path()).find("\nport " + std::to_string(port2) + "\n"), std::string::npos);

  write_text(r.data_location() / "marker2", "x");
  ASSERT_TRUE(r.reinitialized(false, true).ok());
  backups = 0;
  for (const auto& e : fs::directory_iterator(r.runtime_dir()))
    backups += e.path().filename().string().rfind("data.bak.", 0) == 0;
  EXPECT_EQ(backups, 1);
  EXPECT_FALSE(fs::exists(r.data_location() / "marker2"));

  // Uninstall: service gone, runtime directory empty, assets kept.
  ASSERT_TRUE(start_request<SelfTest::Yes>(r, section("127.0.0.1", port2, pw)).ok());
  ASSERT_TRUE(r.uninstall().ok());
  EXPECT_EQ(r.state(), ComponentState::Uninitialized);
  auto gone = svc::open(kServiceName);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(svc::service_does_not_exist(gone.error()));
  EXPECT_TRUE(fs::is_empty(r.runtime_dir()));
  EXPECT_TRUE(fs::exists(r.assets_dir() / "redis-server"));
  EXPECT_FALSE(has_listener(port2));
  auto l = r.logs();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().kind, IoErrorKind::InvalidData);
}

size_t bind_line(const RedisInstance& r) {
  return read_text(r.runtime_conf_path()).find("\nbind \"" + r.config()->host + "\"\n");
}

TEST_F(RedisE2E, HostForms) {
  RedisInstance r(root.path(), quick());
  ASSERT_TRUE(r.reinitialized(false, true).ok());
  const std::pair<std::string, std::string> hosts[] = {{"localhost", "localhost"}, {"::", "::1"}, {"0.0.0.0", "127.0.0.1"}};
  for (const auto& [host, client_host] : hosts) {
    SCOPED_TRACE(host);
    const int port = free_port();
    Status st = start_request<SelfTest::Yes>(r, section(host, port, "pw"));
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << read_text(r.runtime_log_path());
    EXPECT_NE(bind_line(r), std::string::npos);
    EXPECT_NE(ping(r, port, "pw", client_host).find("PONG"), std::string::npos);
    EXPECT_EQ(ping(r, port, "nope", client_host).find("PONG"), std::string::npos);
    ASSERT_TRUE(r.stop().ok());
  }
}

TEST_F(RedisE2E, MissingTemplateLeavesNoConfigurationToStart) {
  fs::remove(root.path() / "conf" / "redis" / "redis.conf");
  RedisInstance r(root.path(), quick());
  r.update_configuration(section("127.0.0.1", free_port(), ""));  // the start checks its port
  ASSERT_TRUE(r.reinitialized(false, false).ok());
  EXPECT_FALSE(fs::exists(r.runtime_conf_path()));
  Status st = r.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(st.error().message, "Asset not found at location " + r.runtime_conf_path().string());
  EXPECT_EQ(r.state(), ComponentState::Stopped);
}

TEST_F(RedisE2E, DamagedRegistrationGivesAClearError) {
  RedisInstance r(root.path(), quick());
  ASSERT_TRUE(r.reinitialized(false, false).ok());
  write_text(root.platform_dir() / "services" / "OrvikREDIS.json", "{ not json");
  Status st = r.install_redis_service();
  ASSERT_FALSE(st.ok());
  if (::geteuid() == 0) {
    // Run by root, the registration is made directly, without the package's wrapper.
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
    EXPECT_NE(st.error().message.find("redis: manager: install_redis_service: "), std::string::npos);
    EXPECT_NE(st.error().message.find("is corrupted"), std::string::npos) << st.error().message;
  } else {
    EXPECT_EQ(st.error().kind, IoErrorKind::Other);
    EXPECT_NE(st.error().message.find("redis: manager: install_redis_service: failed"), std::string::npos);
    EXPECT_NE(st.error().message.find("cannot register service"), std::string::npos) << st.error().message;
  }
  r.update_configuration(section("127.0.0.1", free_port(), ""));
  st = r.start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("redis: manager: windows_start: Failed to start redis service"),
            std::string::npos) << st.error().message;
  fs::remove(root.platform_dir() / "services" / "OrvikREDIS.json");
}

TEST_F(RedisE2E, WaitsEndForAServiceThatNeverListens) {
  RedisOptions o;
  o.start_attempts = 4;
  o.pause = std::chrono::milliseconds(50);
  RedisInstance r(root.path(), o);
  r.update_configuration(section("127.0.0.1", free_port(), ""));

  // No service at all: the first attempt ends the wait.
  Status st = r.wait_service_running();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("redis: manager: open Redis service: ", 0), 0u) << st.error().message;

  // A service whose program runs but never listens: TimedOut after the attempts.
  svc::ServiceConfig c;
  c.display_name = kServiceName;
  c.executable = "/bin/sleep";
  c.arguments = {"30"};
  ASSERT_TRUE(svc::create(kServiceName, c).ok());
  ASSERT_TRUE(r.start_service().ok());
  auto t0 = std::chrono::steady_clock::now();
  st = r.wait_service_running();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(st.error().message.rfind("redis: manager: Redis service did not reach Running within", 0), 0u);
  EXPECT_GE(took, std::chrono::milliseconds(200));
}

TEST_F(RedisE2E, LinuxFormRunsTheDaemonFromThePidFile) {
  // The repository holds the Windows layout only: fetch it that way, then drive the Linux steps.
  RedisInstance r(root.path(), quick(SupportedOsType::Linux));
  ASSERT_TRUE(package_manager::download_package(r.package_name(), std::string("redis"), SupportedOsType::Windows).ok());
  ASSERT_TRUE(package_manager::extract_package(r.package_name(), r.assets_dir()).ok());
  fs::create_directories(r.runtime_dir());
  ProcessTreeGuard daemon(r.runtime_pid_path());
  ASSERT_TRUE(r.linux_prepare().ok());
  const int port = free_port();
  ASSERT_TRUE(r.prepare_configurations(section("127.0.0.1", port, "linux pw")).ok());
  Status st = r.start();
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_TRUE(r.pid());
  EXPECT_TRUE(proc::process_running(static_cast<std::int64_t>(*r.pid())));
  EXPECT_TRUE(r.self_test().ok());
  std::uint64_t daemon_pid = *r.pid();
  ASSERT_TRUE(r.stop().ok());
  EXPECT_EQ(r.state(), ComponentState::Stopped);
  for (int i = 0; i < 100 && proc::process_running(static_cast<std::int64_t>(daemon_pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(proc::process_running(static_cast<std::int64_t>(daemon_pid)));
}
