// The broker manager without a running broker: configuration file, refusals, MOSQUITTO_DIR, the listener
// probe, the service registration and its error texts.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "mosquitto/manager.h"
#include "orvik_settings.h"
#include "platform/machine_env.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::mosquitto;
using namespace orvik::testing;
namespace fs = std::filesystem;
namespace svc = orvik::platform::services;
namespace menv = orvik::platform::machine_env;

namespace {

// Small retry counts and short pauses keep the start, stop and probe loops to a fraction of a
// second. The OS defaults to Windows, which is why the default configuration test expects the
// pid_file line commented out.
MosquittoOptions quick(SupportedOsType os = SupportedOsType::Windows) {
  MosquittoOptions o;
  o.os = os;
  o.start_attempts = 3;
  o.stop_checks = 2;
  o.pause = std::chrono::milliseconds(20);
  o.connect_timeout = std::chrono::milliseconds(200);
  return o;
}

// A complete, valid section with only the listener host and port chosen by the caller. Other tests
// change one field of it to make a single case.
MosquittoConfig section(std::string host, int port) {
  MosquittoConfig c;
  c.host = std::move(host);
  c.port = port;
  c.dbhost = "127.0.0.1";
  c.dbport = 5432;
  c.dbuser = "broker";
  c.dbpassword = "secret";
  c.dbname = "stack";
  return c;
}

// A manager whose recorded state a test can set (a stop acts only on Running).
struct Broker : MQTTInstance {
  using MQTTInstance::MQTTInstance;
  using MQTTInstance::set_state;
};

// A broker runtime directory with the plug-in in place.
struct Prepared {
  // Declared before `m` because members are built in declaration order, and the manager is
  // constructed from this root's path.
  TempRoot root{TempRoot::Conf::Shipped};
  MQTTInstance m{root.path(), quick()};
  // The plug-in file must exist in the runtime directory. Without it, `prepare_configurations`
  // fails with NotFound, as `MissingTemplateOrPlugin` shows.
  Prepared() {
    fs::create_directories(m.runtime_dir());
    write_text(m.runtime_dir() / m.plugin_name(), "plug-in");
  }
};

}  // namespace

TEST(MosquittoConfigFile, DefaultSectionAndPlaceholders) {
  Prepared p;
  const std::string tmpl =
      "user first\nlistener $port $host\nuser mosquitto\nusername x\npersistence $persistence\n"
      "persistence_location $persistence_location\nlog_dest file $log_dest_file\npid_file $pid_file\n"
      "auth_plugin $plugin\nauth_opt_pg_host $pg_host\nauth_opt_pg_port $pg_port\nauth_opt_pg_dbname $pg_dbname\n"
      "auth_opt_pg_user $pg_dbuser\nauth_opt_pg_password $pg_dbpassword\n";
  // Replaces the shipped template with one that uses every placeholder once, so the whole
  // substitution can be compared in one go.
  write_text(p.root.path() / "conf/mosquitto/mosquitto.conf", tmpl);
  ASSERT_TRUE(p.m.prepare_configurations(std::nullopt).ok());
  // The canonical form is used because the written paths are compared as text and must match the
  // resolved runtime directory.
  std::string rt = fs::canonical(p.m.runtime_dir()).string();
  std::string expected =
      "user first\nlistener 1883 0.0.0.0\n#user mosquitto\n#username x\npersistence true\n"
      "persistence_location " + rt + "\nlog_dest file " + rt + "/mosquitto.log\n"
      "#pid_file omitted on Windows; broker is managed via Windows service\n"
      "auth_plugin " + rt + "/" + p.m.plugin_name() + "\nauth_opt_pg_host 127.0.0.1\nauth_opt_pg_port 5550\n"
      "auth_opt_pg_dbname " + std::string(settings::kDefaultDbName) + "\nauth_opt_pg_user " +
      settings::kDefaultDbUser + "\nauth_opt_pg_password " + settings::kDefaultDbPassword + "\n";
  EXPECT_EQ(read_text(p.m.runtime_conf_path()), expected);
  // Owner read and write only, since the file carries the database password.
  EXPECT_EQ(mode_of(p.m.runtime_conf_path()), 0600u);
  ASSERT_TRUE(p.m.config());
  EXPECT_EQ(*p.m.config(), MQTTInstance::default_config());
}

TEST(MosquittoConfigFile, ShippedTemplateAndValuesInsertedOnce) {
  Prepared p;
  MosquittoConfig c = section("127.0.0.1", 18830);
  // The password holds spaces, both quote kinds, a backslash and text that looks like
  // placeholders. Finding it verbatim below shows that substituted values are not scanned again
  // for placeholders.
  c.dbpassword = "p a\"s's\\w$pg_dbuser$port";
  ASSERT_TRUE(p.m.prepare_configurations(c).ok());
  std::string conf = read_text(p.m.runtime_conf_path());
  EXPECT_NE(conf.find("\nlistener 18830 127.0.0.1\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nauth_opt_pg_password p a\"s's\\w$pg_dbuser$port\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nauth_opt_pg_user broker\n"), std::string::npos);
  // The plug-in line comes before its options.
  EXPECT_LT(conf.find("auth_plugin "), conf.find("auth_opt_pg_host"));
}

TEST(MosquittoConfigFile, LinuxFormWritesThePidFile) {
  TempRoot root{TempRoot::Conf::Shipped};
  MQTTInstance m(root.path(), quick(SupportedOsType::Linux));
  fs::create_directories(m.runtime_dir());
  write_text(m.runtime_dir() / m.plugin_name(), "plug-in");
  // The Linux form keeps pid_file and points it into the runtime directory.
  ASSERT_TRUE(m.prepare_configurations(section("127.0.0.1", 1900)).ok());
  EXPECT_NE(read_text(m.runtime_conf_path()).find("\npid_file " + fs::canonical(m.runtime_dir()).string() +
                                                   "/mosquitto.pid\n"),
            std::string::npos);
}

TEST(MosquittoConfigFile, BadValuesAreRefusedBeforeWriting) {
  Prepared p;
  // A first good call records port 1900 and a file. Every refused case below must leave both
  // untouched.
  ASSERT_TRUE(p.m.prepare_configurations(section("127.0.0.1", 1900)).ok());
  const std::string before = read_text(p.m.runtime_conf_path());
  struct Case {
    const char* field;
    MosquittoConfig c;
  };
  std::vector<Case> cases;
  auto with = [](auto change) {
    MosquittoConfig c = section("127.0.0.1", 1900);
    change(c);
    return c;
  };
  // A line break inside a value would start a new configuration line, here an extra directive.
  cases.push_back({"dbpassword", with([](auto& c) { c.dbpassword = "x\nallow_anonymous true"; })});
  cases.push_back({"host", with([](auto& c) { c.host = "127.0.0.1\n"; })});
  cases.push_back({"dbhost", with([](auto& c) { c.dbhost = "a\rb"; })});
  cases.push_back({"dbname", with([](auto& c) { c.dbname = "a\tb"; })});
  // Built with an explicit length of 3 so the NUL byte stays inside the string. A plain literal
  // would end at it.
  cases.push_back({"dbuser", with([](auto& c) { c.dbuser = std::string("a\0b", 3); })});
  // The broker drops the spaces before an option's value and will not start with an empty one.
  cases.push_back({"dbhost", with([](auto& c) { c.dbhost = ""; })});
  cases.push_back({"dbname", with([](auto& c) { c.dbname = ""; })});
  cases.push_back({"dbuser", with([](auto& c) { c.dbuser = ""; })});
  cases.push_back({"dbpassword", with([](auto& c) { c.dbpassword = ""; })});
  cases.push_back({"dbpassword", with([](auto& c) { c.dbpassword = " secret"; })});
  cases.push_back({"dbuser", with([](auto& c) { c.dbuser = "  broker"; })});
  // -1 and 70000 lie outside the port range, and a database port of 0 is refused as well.
  cases.push_back({"port", with([](auto& c) { c.port = -1; })});
  cases.push_back({"port", with([](auto& c) { c.port = 70000; })});
  cases.push_back({"dbport", with([](auto& c) { c.dbport = 0; })});
  for (const auto& c : cases) {
    Status s = p.m.prepare_configurations(c.c);
    ASSERT_FALSE(s.ok()) << c.field;
    EXPECT_EQ(s.error().kind, IoErrorKind::InvalidInput);
    // The message names the field between ": " and a space, for example ": dbport ".
    EXPECT_NE(s.error().message.find(std::string(": ") + c.field + " "), std::string::npos) << s.error().message;
    EXPECT_EQ(read_text(p.m.runtime_conf_path()), before);
    EXPECT_EQ(p.m.config()->port, 1900);
  }
}

TEST(MosquittoConfigFile, MissingTemplateOrPlugin) {
  Prepared p;
  // A missing template is not an error: `prepare_configurations` succeeds, but writes no file and
  // records no configuration.
  fs::remove(p.root.path() / "conf/mosquitto/mosquitto.conf");
  ASSERT_TRUE(p.m.prepare_configurations(section("127.0.0.1", 1900)).ok());
  EXPECT_FALSE(fs::exists(p.m.runtime_conf_path()));
  EXPECT_FALSE(p.m.config());

  // A fresh fixture, because `p` has lost its template and would never reach the plug-in check.
  Prepared q;
  fs::remove(q.m.runtime_dir() / q.m.plugin_name());
  Status s = q.m.prepare_configurations(section("127.0.0.1", 1900));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(s.error().message, "Asset not found at location " + (q.m.runtime_dir() / q.m.plugin_name()).string());
  EXPECT_FALSE(fs::exists(q.m.runtime_conf_path()));
}

TEST(MosquittoProbe, AddressForms) {
  SilentListener v4;
  // Each probe gets its expected result and whether an invalid-address warning is logged. Hosts
  // the broker cannot bind, such as a bracketed IPv6 literal, an option-like word or an
  // out-of-range port, are rejected before any connect. A free port is simply not listening.
  SilentListener v6({.family = SilentListener::Family::V6});
  TempRoot root;
  MQTTInstance m(root.path(), quick());
  struct Case {
    std::string host;
    int port;
    bool listening;
    bool invalid;
  } cases[] = {
      {"127.0.0.1", v4.port(), true, false},   {"0.0.0.0", v4.port(), true, false},
      {"::", v4.port(), true, false},          {"::", v6.port(), true, false},
      {"::1", v6.port(), true, false},         {"localhost", v4.port(), true, false},
      {"LOCALHOST", v4.port(), true, false},
      // What the broker cannot bind is never asked.
      {"[::1]", v6.port(), false, true},       {"-h", v4.port(), false, true},
      {"127.0.0.1", -1, false, true},        {"127.0.0.1", 70000, false, true},
      {"127.0.0.1", free_port(), false, false},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so the warning check sees only this probe's log lines.
    log::Capture cap;
    m.update_configuration(section(c.host, c.port));
    EXPECT_EQ(m.is_port_listening(), c.listening) << c.host << ":" << c.port;
    EXPECT_EQ(cap.contains("mosquitto: manager: is_port_listening: invalid address"), c.invalid) << c.host;
  }
  // Without a section: 127.0.0.1:1883, whatever runs there.
  MQTTInstance fresh(root.path(), quick());
  // The result depends on whether anything on this machine listens on 1883. `port_accepts` is
  // asked first, and both the result and the expected log line follow its answer.
  log::Capture cap;
  const bool listening = port_accepts(1883);
  EXPECT_EQ(fresh.is_port_listening(), listening);
  EXPECT_TRUE(cap.contains(listening ? "mosquitto: manager: is_port_listening: 127.0.0.1:1883 is accepting connections"
                                     : "mosquitto: manager: is_port_listening: 127.0.0.1:1883 not listening ("))
      << cap.all_text();
}

TEST(MosquittoDirValue, CheckedAndRewritten) {
  TempRoot root;
  MQTTInstance m(root.path(), quick());
  // `weakly_canonical` is used because the runtime directory may not exist yet, and `canonical`
  // would fail on it.
  const std::string expected = fs::weakly_canonical(m.runtime_dir()).string();
  {
    log::Capture cap;
    // With MOSQUITTO_DIR unset, the warning shows "(None)" and the variable is set to the runtime
    // directory.
    ASSERT_TRUE(m.ensure_mosquitto_dir_env().ok());  // creates the runtime directory
    EXPECT_TRUE(cap.contains(log::Level::Warn, "mosquitto: manager: ensure_mosquitto_dir_env: MOSQUITTO_DIR missing or invalid (None); asserting " + expected));
    EXPECT_EQ(**menv::get("MOSQUITTO_DIR"), expected);
  }
  struct Case {
    std::string stored;
    bool rewritten;
  } cases[] = {
      {expected, false}, {expected + " \n", false}, {"   ", true}, {expected + "/../mosquitto2", true},
      {(root.path() / "elsewhere").string(), true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(menv::set("MOSQUITTO_DIR", c.stored).ok());
    log::Capture cap;
    ASSERT_TRUE(m.ensure_mosquitto_dir_env().ok());
    EXPECT_EQ(cap.contains("MOSQUITTO_DIR missing or invalid"), c.rewritten) << c.stored;
    EXPECT_EQ(**menv::get("MOSQUITTO_DIR"), c.rewritten ? expected : c.stored);
  }
  // A runtime directory deleted meanwhile is created again.
  fs::remove_all(m.runtime_dir());
  ASSERT_TRUE(m.ensure_mosquitto_dir_env().ok());
  EXPECT_TRUE(fs::is_directory(m.runtime_dir()));
}

TEST(MosquittoService, RegistrationAndRemoval) {
  TempRoot root;
  Broker m(root.path(), quick());
  write_text(m.assets_dir() / "mosquitto", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(m.install_mosquitto_service(m.assets_dir()).ok());
  auto s = svc::open(kServiceName);
  ASSERT_TRUE(s.ok());
  auto c = s->config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->executable, fs::canonical(m.assets_dir() / "mosquitto"));
  EXPECT_EQ(c->arguments, (std::vector<std::string>{"-c", "${MOSQUITTO_DIR}/mosquitto.conf"}));
  EXPECT_EQ(c->description, kServiceDescription);
  // The service account is set only when the test runs with effective user id 0. Otherwise the
  // account is left empty.
  EXPECT_EQ(c->account, ::geteuid() == 0 ? std::string(settings::kServiceAccount) : std::string());
  // Installing again changes the registration and keeps the description.
  ASSERT_TRUE(s->set_description("kept").ok());
  ASSERT_TRUE(m.install_mosquitto_service(m.assets_dir()).ok());
  EXPECT_EQ(svc::open(kServiceName)->config()->description, "kept");

  ASSERT_TRUE(m.remove_service_registration().ok());
  EXPECT_FALSE(svc::open(kServiceName).ok());
  log::Capture cap;
  ASSERT_TRUE(m.remove_service_registration().ok());  // nothing to remove: one error line, success
  EXPECT_TRUE(cap.contains("OrvikBROKER has not been started on this machine"));

  // A registration damaged by hand: a clear error, nothing crashes.
  write_text(root.platform_dir() / "services/OrvikBROKER.json", "{ broken");
  Status st = m.install_mosquitto_service(m.assets_dir());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
  st = m.remove_service_registration();
  EXPECT_TRUE(st.ok());  // cannot be opened: logged, counts as removed
  // A port nobody listens on. The recorded state is forced to Running because stop acts only on
  // that state.
  m.update_configuration(section("127.0.0.1", free_port()));
  m.set_state(ComponentState::Running);
  st = m.stop();
  ASSERT_FALSE(st.ok());
  // `rfind` with position 0 checks that the message starts with this prefix.
  EXPECT_EQ(st.error().message.rfind("mosquitto: manager: stop: failed to stop broker service ", 0), 0u);
  EXPECT_EQ(m.state(), ComponentState::Running);
}

TEST(MosquittoStates, ErrorTexts) {
  TempRoot root;
  MQTTInstance m(root.path(), quick());
  // A manager that was never started reports Uninitialized. Stop on it succeeds without doing
  // anything.
  EXPECT_EQ(m.check_status(), ComponentState::Uninitialized);
  EXPECT_TRUE(m.stop().ok());
  auto l = m.logs();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message, "mosquitto: manager: logs: service not started or log files got deleted.");
  Status st = m.wait_service_running();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("mosquitto: manager: open Mosquitto service: ", 0), 0u);
  // Starting on an unsupported OS fails with a fixed text and moves the recorded state to Error.
  MQTTInstance unsupported(root.path(), quick(SupportedOsType::NotSupported));
  st = unsupported.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "mosquitto: manager: start: unsupported OS: Trying to start in unsupported OS");
  EXPECT_EQ(unsupported.state(), ComponentState::Error);
}
