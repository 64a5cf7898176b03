// The broker manager end to end: the real Mosquitto package and the authentication plug-in stand-in from
// the local repository, run as the "OrvikBROKER" service of the platform layer; logins really checked with
// the system's mosquitto_pub and mosquitto_sub against the broker's user in a real PostgreSQL database.
#include <gtest/gtest.h>

#include <thread>

#include "logging/log.h"
#include "mosquitto/manager.h"
#include "platform/firewall.h"
#include "platform/machine_env.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "platform/services.h"
#include "support/database.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"
#include "support/guards.h"
#include "support/repository.h"
#include "support/start_request.h"

using namespace orvik;
using namespace orvik::mosquitto;
using namespace orvik::testing;
namespace fs = std::filesystem;
namespace svc = orvik::platform::services;
namespace proc = orvik::platform::process;

namespace {

MosquittoOptions quick(SupportedOsType os = SupportedOsType::Windows) {
  MosquittoOptions o;
  o.os = os;
  o.start_attempts = 100;
  o.stop_checks = 5;
  o.pause = std::chrono::milliseconds(100);
  return o;
}

std::vector<std::string> login(const std::optional<std::pair<std::string, std::string>>& cred) {
  if (!cred) return {};
  return {"-u", cred->first, "-P", cred->second};
}

// Subscribes, publishes one message and returns what the subscriber received ("" when refused).
struct Exchange {
  bool published = false;
  std::string received;
  std::string pub_output;
};

Exchange exchange(int port, const std::optional<std::pair<std::string, std::string>>& sub_cred,
                  const std::optional<std::pair<std::string, std::string>>& pub_cred, const std::string& message,
                  const std::string& host = "127.0.0.1") {
  Exchange out;
  proc::SpawnOptions sub;
  sub.program = "mosquitto_sub";
  sub.args = {"-h", host, "-p", std::to_string(port), "-t", "orvik/test", "-C", "1", "-W", "5", "-i", "sub"};
  for (auto& a : login(sub_cred)) sub.args.push_back(a);
  auto child = proc::spawn(sub);
  if (!child.ok()) return out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the subscription settle
  proc::SpawnOptions pub;
  pub.program = "mosquitto_pub";
  pub.args = {"-h", host, "-p", std::to_string(port), "-t", "orvik/test", "-m", message, "-i", "pub"};
  for (auto& a : login(pub_cred)) pub.args.push_back(a);
  auto p = proc::run(pub, std::chrono::seconds(10));
  out.published = p.ok() && p->status.success();
  if (p.ok()) out.pub_output = p->stdout_text + p->stderr_text;
  auto r = child->wait_with_output(std::chrono::seconds(10));
  if (r.ok()) out.received = r->stdout_text;
  return out;
}

bool firewall_has(const std::string& name, int port) {
  auto rules = platform::firewall::rules();
  if (!rules.ok()) return false;
  for (const auto& r : *rules)
    if (r.name == name && r.port == port) return true;
  return false;
}

// A manager whose recorded state a test can set (a stop acts only on Running).
struct Broker : MQTTInstance {
  using MQTTInstance::MQTTInstance;
  using MQTTInstance::set_state;
};

class MosquittoE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repo.ok()); }

  // The broker on host:port, its plug-in given the test's database with this user.
  MosquittoConfig section(std::string host, int port, std::string user, std::string password) const {
    MosquittoConfig c;
    c.host = std::move(host);
    c.port = port;
    c.dbhost = "127.0.0.1";
    c.dbport = db.port();
    c.dbuser = std::move(user);
    c.dbpassword = std::move(password);
    c.dbname = db.dbname();
    return c;
  }
  // The database running with the broker's user in it.
  void start_database_with(const std::string& user, const std::string& password) {
    ASSERT_TRUE(db.start());
    ASSERT_TRUE(create_login(db.superuser(), user, password));
  }

  TempRoot root{TempRoot::Conf::Shipped};
  PackageRepository repo{root.path()};
  ServiceGuard guard{kServiceName};
  // Started by the tests that log in; stopped before the broker's service is removed.
  TestDatabase db{root.path(), "stack"};
};

}  // namespace

// Started by root, the broker runs as the service account, so what it reads belongs to that account.
TEST_F(MosquittoE2E, InstalledFilesBelongToTheServiceAccount) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  MQTTInstance m(root.path(), quick());
  ASSERT_TRUE(m.reinitialized(false, false).ok());
  EXPECT_EQ(owner_of(m.runtime_conf_path()), service_account_uid());
  EXPECT_EQ(owner_of(m.runtime_dir()), service_account_uid());
}

TEST_F(MosquittoE2E, WholeLifeCycle) {
  MQTTInstance m(root.path(), quick());
  EXPECT_EQ(m.check_status(), ComponentState::Uninitialized);

  ASSERT_TRUE(m.reinitialized(false, false).ok());
  EXPECT_EQ(m.state(), ComponentState::Initialized);
  EXPECT_TRUE(fs::exists(m.runtime_dir() / m.plugin_name()));
  EXPECT_TRUE(fs::exists(m.assets_dir() / "vcruntime140.dll"));
  auto reg = svc::open(kServiceName);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->config()->description, kServiceDescription);
  EXPECT_EQ(**platform::machine_env::get("MOSQUITTO_DIR"), fs::canonical(m.runtime_dir()).string());
  EXPECT_EQ(mode_of(m.runtime_conf_path()), 0600u);

  const int port = free_port();
  const std::string user = "mqtt user";
  const std::string pw = "p a\"s's\\w$pg_dbuser$port";
  start_database_with(user, pw);
  log::Capture cap;
  Status st = start_request<SelfTest::No>(m, section("127.0.0.1", port, user, pw));
  ASSERT_TRUE(st.ok()) << st.error().message << "\n" << read_text(m.runtime_log_path())
                       << read_text(root.platform_dir() / "services/OrvikBROKER.log");
  EXPECT_EQ(m.state(), ComponentState::Running);
  EXPECT_TRUE(firewall_has("OrvikBROKER", port));
  EXPECT_EQ(cap.all_text().find("p a\"s"), std::string::npos) << "password in a log line";

  // The configured login passes; a wrong password and an anonymous client are refused.
  auto good = exchange(port, std::make_pair(user, pw), std::make_pair(user, pw), "hello broker");
  EXPECT_TRUE(good.published) << good.pub_output;
  EXPECT_EQ(good.received, "hello broker\n");
  auto bad = exchange(port, std::make_pair(user, pw), std::make_pair(user, "wrong"), "must not arrive");
  EXPECT_FALSE(bad.published);
  EXPECT_EQ(bad.received, "");
  auto anon = exchange(port, std::make_pair(user, pw), std::nullopt, "anonymous");
  EXPECT_FALSE(anon.published);
  EXPECT_EQ(anon.received, "");
  // Each login is the database's to accept: the broker's user removed there, the same login is refused;
  // created again, it passes again.
  ASSERT_TRUE(drop_login(db.superuser(), user));
  auto removed = exchange(port, std::make_pair(user, pw), std::make_pair(user, pw), "user removed");
  EXPECT_FALSE(removed.published);
  EXPECT_EQ(removed.received, "");
  ASSERT_TRUE(create_login(db.superuser(), user, pw));
  EXPECT_EQ(exchange(port, std::make_pair(user, pw), std::make_pair(user, pw), "back").received, "back\n");

  EXPECT_EQ(m.check_status(), ComponentState::Running);
  auto logs = m.logs();
  ASSERT_TRUE(logs.ok());
  EXPECT_NE(logs->find("mosquitto version"), std::string::npos) << *logs;
  ASSERT_TRUE(m.start().ok());  // already running: nothing happens

  st = m.reinitialized(false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "service is running; pass --force to reinit");

  // A section with another port (a modify): the check reads Stopped while the broker runs. Its start
  // leaves it running, a reinitialisation is refused all the same, and the stop ends it whatever state
  // was recorded.
  const auto in_force = *m.config();
  m.update_configuration(section("127.0.0.1", free_port(), user, pw));
  EXPECT_EQ(m.check_status(), ComponentState::Stopped);
  st = m.start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("mosquitto runs (pid "), std::string::npos) << st.error().message;
  EXPECT_TRUE(has_listener(port));
  st = m.reinitialized(false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "service is running; pass --force to reinit");
  EXPECT_TRUE(has_listener(port));
  ASSERT_TRUE(m.stop().ok());
  EXPECT_EQ(m.state(), ComponentState::Stopped);
  EXPECT_FALSE(has_listener(port));
  EXPECT_EQ(svc::open(kServiceName)->query_status()->state, svc::ServiceState::Stopped);
  m.update_configuration(in_force);
  ASSERT_TRUE(m.start().ok());
  EXPECT_TRUE(has_listener(port));

  ASSERT_TRUE(m.stop().ok());
  EXPECT_EQ(m.state(), ComponentState::Stopped);
  EXPECT_FALSE(has_listener(port));
  EXPECT_EQ(m.check_status(), ComponentState::Stopped);

  // Reconfigure while stopped: file rewritten, still stopped; then running on the new port.
  const int port2 = free_port();
  ASSERT_TRUE(change_password(db.superuser(), user, "second"));
  ASSERT_TRUE(m.reconfigure(section("127.0.0.1", port2, user, "second")).ok());
  EXPECT_EQ(m.state(), ComponentState::Stopped);
  EXPECT_NE(read_text(m.runtime_conf_path()).find("listener " + std::to_string(port2) + " "), std::string::npos);
  ASSERT_TRUE(m.start().ok());
  auto again = exchange(port2, std::make_pair(user, "second"), std::make_pair(user, "second"), "again");
  EXPECT_EQ(again.received, "again\n");
  // Reconfigure while running: restarted with the new credentials.
  ASSERT_TRUE(create_login(db.superuser(), "other", "third"));
  ASSERT_TRUE(m.reconfigure(section("127.0.0.1", port2, "other", "third")).ok());
  EXPECT_EQ(m.state(), ComponentState::Running);
  EXPECT_EQ(exchange(port2, std::make_pair("other", "third"), std::make_pair("other", "third"), "3").received, "3\n");
  EXPECT_FALSE(exchange(port2, std::make_pair("other", "third"), std::make_pair(user, "second"), "x").published);

  // Forced reinitialisation: stopped, runtime directory backed up, fresh defaults written.
  ASSERT_TRUE(m.reinitialized(true, false).ok());
  EXPECT_EQ(m.state(), ComponentState::Initialized);
  EXPECT_FALSE(has_listener(port2));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(m.runtime_dir().parent_path()))
    backups += e.path().filename().string().rfind("mosquitto.bak.", 0) == 0;
  EXPECT_EQ(backups, 1);
  EXPECT_NE(read_text(m.runtime_conf_path()).find("listener 1883 0.0.0.0"), std::string::npos);
  ASSERT_TRUE(m.config());
  EXPECT_EQ(*m.config(), MQTTInstance::default_config());
  // The service hands the section to the manager before each request: the defaults' port is not this test's.
  m.update_configuration(section("127.0.0.1", port2, user, pw));
  ASSERT_TRUE(m.reinitialized(false, true).ok());
  backups = 0;
  for (const auto& e : fs::directory_iterator(m.runtime_dir().parent_path()))
    backups += e.path().filename().string().rfind("mosquitto.bak.", 0) == 0;
  EXPECT_EQ(backups, 1);

  // Uninstall a running broker: service gone, runtime directory empty, MOSQUITTO_DIR kept.
  ASSERT_TRUE(start_request<SelfTest::No>(m, section("127.0.0.1", port2, user, pw)).ok());
  ASSERT_TRUE(m.uninstall().ok());
  EXPECT_EQ(m.state(), ComponentState::Uninitialized);
  auto gone = svc::open(kServiceName);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(svc::service_does_not_exist(gone.error()));
  EXPECT_TRUE(fs::is_empty(m.runtime_dir()));
  EXPECT_FALSE(has_listener(port2));
  EXPECT_TRUE(platform::machine_env::get("MOSQUITTO_DIR")->has_value());
  EXPECT_FALSE(m.logs().ok());
  // Without the plug-in a start request fails in its reconfiguration.
  st = start_request<SelfTest::No>(m, section("127.0.0.1", port2, user, pw));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
}

// The plug-in reaches the database only with the settings the broker's configuration gives it: with any one
// of them wrong, or with the database down, the login that passes with the right ones is refused.
TEST_F(MosquittoE2E, WrongDatabaseSettingsRefuseEveryLogin) {
  start_database_with("broker", "Br0ker-pass");
  MQTTInstance m(root.path(), quick());
  ASSERT_TRUE(m.reinitialized(false, true).ok());
  const int port = free_port();
  const MosquittoConfig right = section("127.0.0.1", port, "broker", "Br0ker-pass");
  auto login_passes = [&](const MosquittoConfig& c) {
    const auto cred = std::make_pair(c.dbuser, c.dbpassword);
    return exchange(port, cred, cred, "in").received == "in\n";
  };
  Status st = start_request<SelfTest::No>(m, right);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(login_passes(right));

  auto with = [&](auto change) {
    MosquittoConfig c = right;
    change(c);
    return c;
  };
  const int closed_port = free_port();
  const std::pair<const char*, MosquittoConfig> cases[] = {
      {"nothing listens on dbport", with([&](auto& c) { c.dbport = closed_port; })},
      // The server listens on every local address: a name that resolves nowhere stands for a host without it.
      {"no server at dbhost", with([](auto& c) { c.dbhost = "no-such-host.invalid"; })},
      {"no such dbname", with([](auto& c) { c.dbname = "no_such_db"; })},
      {"no such dbuser", with([](auto& c) { c.dbuser = "nobody"; })},
      {"wrong dbpassword", with([](auto& c) { c.dbpassword = "Wr0ng-pass"; })},
  };
  for (const auto& [what, wrong] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(m.reconfigure(wrong).ok());
    EXPECT_EQ(m.state(), ComponentState::Running);
    EXPECT_FALSE(login_passes(wrong));
  }

  ASSERT_TRUE(m.reconfigure(right).ok());
  EXPECT_TRUE(login_passes(right));
  ASSERT_TRUE(db.stop().ok());
  EXPECT_FALSE(login_passes(right));
  ASSERT_TRUE(m.stop().ok());
}

TEST_F(MosquittoE2E, HostForms) {
  Broker m(root.path(), quick());
  ASSERT_TRUE(m.reinitialized(false, true).ok());
  start_database_with("u", "p");
  const std::pair<std::string, std::string> hosts[] = {{"::", "::1"}, {"localhost", "localhost"}, {"::1", "::1"}};
  for (const auto& [host, client_host] : hosts) {
    SCOPED_TRACE(host);
    const int port = free_port();
    Status st = start_request<SelfTest::No>(m, section(host, port, "u", "p"));
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << read_text(m.runtime_log_path());
    EXPECT_EQ(exchange(port, std::make_pair("u", "p"), std::make_pair("u", "p"), "m", client_host).received, "m\n");
    // The probe reaches the broker on every host it binds: a name is resolved, an IPv6 address taken bare.
    EXPECT_EQ(m.check_status(), ComponentState::Running);
    ASSERT_TRUE(m.stop().ok());
    EXPECT_FALSE(has_listener(port));
  }
}

TEST_F(MosquittoE2E, WaitsEndForAServiceThatNeverListens) {
  MosquittoOptions o;
  o.start_attempts = 4;
  o.pause = std::chrono::milliseconds(50);
  MQTTInstance m(root.path(), o);
  m.update_configuration(section("127.0.0.1", free_port(), "u", "p"));
  svc::ServiceConfig c;
  c.display_name = kServiceName;
  c.executable = "/bin/sleep";
  c.arguments = {"30"};
  ASSERT_TRUE(svc::create(kServiceName, c).ok());
  ASSERT_TRUE(m.start_service().ok());
  Status st = m.wait_service_running();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(st.error().message.rfind("mosquitto: manager: Mosquitto service did not reach Running within", 0), 0u);
}

TEST_F(MosquittoE2E, LinuxFormRunsTheDaemonFromThePidFile) {
  MQTTInstance m(root.path(), quick(SupportedOsType::Linux));
  ASSERT_TRUE(package_manager::download_package(m.package_name(), std::string("mosquitto"), SupportedOsType::Windows).ok());
  ASSERT_TRUE(package_manager::extract_package(m.package_name(), m.assets_dir()).ok());
  ASSERT_TRUE(package_manager::download_package(m.plugin_name(), std::string("mosquitto"), SupportedOsType::Windows).ok());
  fs::create_directories(m.runtime_dir());
  ASSERT_TRUE(package_manager::copy_package_raw(m.plugin_name(), m.runtime_dir()).ok());
  ProcessTreeGuard daemon(m.runtime_pid_path());
  ASSERT_TRUE(m.linux_prepare().ok());
  start_database_with("u", "p");
  const int port = free_port();
  ASSERT_TRUE(m.prepare_configurations(section("127.0.0.1", port, "u", "p")).ok());
  Status st = m.start();
  ASSERT_TRUE(st.ok()) << st.error().message << read_text(m.runtime_log_path());
  ASSERT_TRUE(m.pid());
  for (int i = 0; i < 50 && !m.is_port_listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m.check_status(), ComponentState::Running);
  EXPECT_EQ(exchange(port, std::make_pair("u", "p"), std::make_pair("u", "p"), "linux").received, "linux\n");
  ASSERT_TRUE(m.stop().ok());
  for (int i = 0; i < 100 && has_listener(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(has_listener(port));
}
