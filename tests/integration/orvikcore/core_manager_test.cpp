// The core application manager end to end: the real Node.js package and the stand-in application from the
// local repository, launched, configured over GraphQL, supervised and stopped.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/processes.h"
#include "logging/log.h"
#include "orvikcore/manager.h"
#include "orvikcore/run_request.h"
#include "package_manager/package_manager.h"
#include "platform/account.h"
#include "utils/confined.h"
#include "platform/firewall.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/repository.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::orvikcore;
using namespace orvik::testing;
namespace proc = orvik::platform::process;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Fixture for the core manager tests: a temporary root with a package repository in it, a free
// port, a configuration with distinct values for each field, and a manager built on that root.
// TearDown ends whatever the test left running.
class CoreManagerE2E : public ::testing::Test {
 protected:
  // The repository is checked first, so nothing below runs against a missing repository. A free
  // port keeps tests from colliding with one another. Every other field is set to a value of its
  // own, so InstallStartConfigureStatusStop can tell which field reaches which setting of the run
  // request.
  void SetUp() override {
    ASSERT_TRUE(repository.ok());
    port = free_port();
    config = default_core_config();
    config.port = port;
    config.dbuser = "core_user";
    config.dbpassword = "core-db-secret";
    config.dbname = "core_db";
    config.dbhost = "127.0.0.1";
    config.dbport = 5544;
    config.mqtt_port = 1890;
    config.mqtt_mask_port = 1891;
    config.ota_url = "ota.local";
    config.ota_token = "ota-token-secret";
    config.app_url = "app.local";
    manager = make_manager();
  }

  // The manager is released first, then the processes the test spawned itself. Each of those gets
  // SIGKILL and is then waited on, so none is left unreaped. The sweep below catches descendants
  // that neither step knew of.
  void TearDown() override {
    manager.reset();  // closes the job
    for (auto& c : own_children) {
      (void)c.signal(SIGKILL);
      (void)c.wait();
    }
    // Every process running a program from this test's root (the node package and what the stand-in
    // spawned).
    orvik::testing::kill_processes_below(root.path());
  }

  // With this test's section from the start: the default one names the shipped port.
  std::unique_ptr<OrvikCoreInstance> make_manager(OrvikCoreOptions o = quick()) {
    // The section is handed over right after construction, so the manager's first probe already
    // uses this test's port.
    auto m = std::make_unique<OrvikCoreInstance>(root.path(), o);
    m->update_configuration(config);
    return m;
  }

  // These shortened waits are used by every test unless it overrides a field, as
  // NeverPassingSelfTestEndsStopped and CredentialsOnlyGoToTheLaunchedApplication do with
  // self_tests and start_pause.
  static OrvikCoreOptions quick() {
    OrvikCoreOptions o;
    o.start_pause = 200ms;
    o.self_tests = 25;
    o.port_free_limit = 5s;
    o.self_test_limit = 2s;
    return o;
  }

  // Installs version 1.0.0 with both flags false. The failure message carries the manager's error
  // text, and the state check makes sure each test starts from Initialized.
  void reinit() {
    Status st = manager->reinitialized(false, false, "1.0.0");
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_EQ(manager->state(), ComponentState::Initialized);
  }

  // app() is where the installed application package lands; node() is the Node.js binary inside
  // the installed package.
  std::filesystem::path app() const { return root.path() / "assets/orvik-core"; }
  std::filesystem::path node() const { return root.path() / "assets/nodejs/node"; }

  // The launched application reads steer.json from its directory. This file uses the keys
  // children, no_listen, alive, graphql and graphql_delay_ms. Tests remove the file once later
  // launches must behave normally again.
  void steer(const json& j) { write_text(app() / "steer.json", j.dump()); }

  // Each launched application writes record-<pid>.json, so records of several launches stay apart.
  // This waits for the file to appear, then parses it.
  json record(std::uint32_t pid) {
    auto p = app() / ("record-" + std::to_string(pid) + ".json");
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(p); })) << p;
    return json::parse(read_text(p));
  }

  // rfind with position 0 is a prefix test. There is one record per launched application process,
  // so a count of 0 shows nothing was launched and 1 shows no relaunch.
  int record_count() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(app()))
      if (e.path().filename().string().rfind("record-", 0) == 0) ++n;
    return n;
  }

  // Starts the stand-in ourselves (as an earlier service process would have).
  pid_t spawn_standin(int on_port) {
    // Runs "node main.js" in the application directory, with PORT set to the given port and its
    // output discarded, the way an earlier service process would have left it.
    proc::SpawnOptions o;
    o.program = node();
    o.args = {"main.js"};
    o.working_dir = app();
    o.env_set = {{"PORT", std::to_string(on_port)}};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    // As the manager runs it: an earlier run's node is the account's, and writes its records in its
    // working directory.
    o.user = orvik::platform::account::component_account();
    // Hands the application directory to the component account; the process spawned below runs as
    // that account and must be able to write its record there.
    EXPECT_TRUE(orvik::confined::give_to(orvik::confined::Owner::Account, app(), {}).ok());
    auto c = proc::spawn(o);
    EXPECT_TRUE(c.ok());
    pid_t pid = c->pid();
    // Kept in own_children so TearDown kills and reaps it even when the test fails midway.
    own_children.push_back(std::move(*c));
    return pid;
  }

  // True only when the lookup succeeds, something listens on the fixture's port, and that listener
  // is exactly pid.
  bool listening(pid_t pid) {
    auto l = proc::tcp_listener_pid(port);
    return l.ok() && *l && **l == pid;
  }

  // root is declared before repository, so it is built first and its path is valid when the
  // repository is constructed from it.
  TempRoot root;
  orvik::testing::PackageRepository repository{root.path()};
  int port = 0;
  OrvikCoreConfig config;
  std::unique_ptr<OrvikCoreInstance> manager;
  // Only processes the test started itself; the manager's own processes are not listed here.
  std::vector<proc::Child> own_children;
};

}  // namespace

TEST_F(CoreManagerE2E, InstallStartConfigureStatusStop) {
  // Before anything is installed, the status is Uninitialized even with a configuration passed in.
  EXPECT_EQ(manager->check_status(config), ComponentState::Uninitialized);
  reinit();
  EXPECT_TRUE(std::filesystem::exists(app() / "main.js"));
  EXPECT_TRUE(std::filesystem::is_directory(app() / "node_modules"));
  // Installed but not launched reads as Stopped.
  EXPECT_EQ(manager->check_status(), ComponentState::Stopped);

  // The capture collects the log lines of start, which the secret and alive checks further down
  // read.
  log::Capture cap;
  Status st = manager->start();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(manager->state(), ComponentState::Running);
  ASSERT_TRUE(manager->owned_pid());
  const auto pid = *manager->owned_pid();
  // The pid file holds the launched pid as plain decimal text.
  EXPECT_EQ(read_text(manager->pid_file()), std::to_string(pid));
  EXPECT_TRUE(manager->holds_job());
  EXPECT_TRUE(listening(pid));

  // What the application was handed: program, arguments, environment and the 15 settings in order.
  json r = record(pid);
  // execPath is compared with the canonical path because the process reports its resolved
  // executable, while cmdline keeps node() as it was given.
  EXPECT_EQ(r["execPath"], std::filesystem::canonical(node()).string());
  EXPECT_EQ(r["execArgv"], json::array({"--unhandled-rejections=warn"}));
  EXPECT_EQ(r["cmdline"], json::array({node().string(), "--unhandled-rejections=warn", "main.js"}));
  EXPECT_EQ(r["cwd"], app().string());
  EXPECT_EQ(r["env"]["NODE_ENV"], "production");
  EXPECT_EQ(r["env"]["PORT"], std::to_string(port));
  EXPECT_EQ(r["env"]["LOG_DEST"], (manager->runtime_location() / "serverapp.log").string());
  // Exactly one GraphQL request reached the application.
  ASSERT_EQ(r["graphql"].size(), 1u);
  EXPECT_EQ(r["graphql"][0]["headers"]["content-type"], "application/json");
  const std::string body = r["graphql"][0]["body"];
  // The body is compared byte for byte with run_request_body(config), so key order and formatting
  // must match the builder exactly.
  EXPECT_EQ(body, run_request_body(config));
  json sent = json::parse(body);
  EXPECT_EQ(sent["query"], std::string(kRunApplicationDocument));
  std::vector<std::string> keys;
  // Key order as sent: parse with the ordered variant.
  auto ordered = nlohmann::ordered_json::parse(body);
  for (auto& [k, v] : ordered["variables"]["input"].items()) keys.push_back(k);
  // The run request carries fifteen keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"dbUsername", "dbPassword", "dbName", "dbHost", "dbPort", "dbStorage",
                                            "mqttPort", "maskMqttPort", "mqttHost", "otaUrl", "otaAccessToken",
                                            "appUrl", "reportServer", "reportDataPort", "recordCabinetData"}));
  auto in = sent["variables"]["input"];
  EXPECT_EQ(in["dbUsername"], "core_user");
  EXPECT_EQ(in["dbPassword"], "core-db-secret");
  EXPECT_EQ(in["dbName"], "core_db");
  // The fixture sets neither dbStorage nor mqttHost, yet they equal dbName and dbHost here.
  EXPECT_EQ(in["dbStorage"], "core_db");
  EXPECT_EQ(in["dbHost"], "127.0.0.1");
  EXPECT_EQ(in["mqttHost"], "127.0.0.1");
  EXPECT_EQ(in["dbPort"], 5544);
  EXPECT_EQ(in["mqttPort"], 1890);
  EXPECT_EQ(in["maskMqttPort"], 1891);
  EXPECT_EQ(in["otaUrl"], "ota.local");
  EXPECT_EQ(in["otaAccessToken"], "ota-token-secret");
  EXPECT_EQ(in["appUrl"], "app.local");
  // The fixture does not set these two values, so they come from default_core_config or from the
  // request builder.
  EXPECT_EQ(in["reportDataPort"], 4220);
  EXPECT_EQ(in["recordCabinetData"], false);

  // Secrets never reach the log in clear.
  EXPECT_TRUE(cap.contains("orvik-core: start: setting up server automatically RunServerVars"));
  // Neither secret configured in SetUp may appear anywhere in the captured text, at any level.
  EXPECT_EQ(cap.all_text().find("core-db-secret"), std::string::npos);
  EXPECT_EQ(cap.all_text().find("ota-token-secret"), std::string::npos);
  EXPECT_TRUE(cap.contains(log::Level::Trace, "orvik-core: start: server endpoint is alive"));

  // Start added exactly one firewall rule, named OrvikCORE, on the application's port.
  auto rules = platform::firewall::rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].name, "OrvikCORE");
  EXPECT_EQ((*rules)[0].port, port);

  // The application writes its log where it was told; logs returns it.
  ASSERT_TRUE(wait_until([&] {
    auto l = manager->logs();
    return l.ok() && l->find("runApplication received") != std::string::npos;
  }));
  EXPECT_NE(manager->logs()->find("stand-in started pid=" + std::to_string(pid)), std::string::npos);

  EXPECT_EQ(manager->check_status(), ComponentState::Running);
  // Start while running launches nothing.
  cap.clear();
  ASSERT_TRUE(manager->start().ok());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "orvik-core: start: orvik-core is already running"));
  EXPECT_EQ(manager->owned_pid(), pid);
  // A single record proves the second start launched no new process.
  EXPECT_EQ(record_count(), 1);

  // Reinitialize refuses a running component without force and changes nothing.
  Status re = manager->reinitialized(false, false, "1.0.0");
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().message, "service is running; pass --force to reinit");
  EXPECT_EQ(manager->state(), ComponentState::Running);
  EXPECT_TRUE(proc::process_running(pid));

  // After stop the process is gone, the pid file is removed, the port is free and the job is
  // released.
  ASSERT_TRUE(manager->stop().ok());
  EXPECT_EQ(manager->state(), ComponentState::Stopped);
  EXPECT_FALSE(proc::process_running(pid));
  EXPECT_FALSE(std::filesystem::exists(manager->pid_file()));
  EXPECT_FALSE(*proc::tcp_listener_pid(port));
  EXPECT_FALSE(manager->holds_job());
  EXPECT_EQ(manager->check_status(), ComponentState::Stopped);
}

TEST_F(CoreManagerE2E, StopKillsTheWholeTree) {
  reinit();
  // With children set, the application spawns a child, and that child spawns a grandchild whose
  // pid ends up in the marker file.
  steer({{"children", true}});
  ASSERT_TRUE(manager->start(config).ok());
  const auto pid = *manager->owned_pid();
  json r = record(pid);
  ASSERT_EQ(r["children"].size(), 1u);
  const pid_t child = r["children"][0];
  auto marker = app() / ("grandchild-of-" + std::to_string(child));
  // The child creates the file before it writes the pid into it: wait for the text.
  ASSERT_TRUE(wait_until([&] { return !read_text(marker).empty(); }));
  const pid_t grandchild = std::stoi(read_text(marker));
  // All three processes must be alive before stop, otherwise the check after stop would prove
  // nothing.
  for (pid_t p : {static_cast<pid_t>(pid), child, grandchild}) EXPECT_TRUE(proc::process_running(p)) << p;

  ASSERT_TRUE(manager->stop().ok());
  // Stop ends the launched process's descendants as well, not only the pid it holds.
  for (pid_t p : {static_cast<pid_t>(pid), child, grandchild}) EXPECT_FALSE(proc::process_running(p)) << p;
  EXPECT_FALSE(*proc::tcp_listener_pid(port));
}

TEST_F(CoreManagerE2E, ForeignListenerIsRefused) {
  reinit();
  // SilentListener binds the port inside the test process, so the error names this process's pid.
  SilentListener foreign({.port = static_cast<std::uint16_t>(port)});
  ASSERT_TRUE(foreign.ok());
  Status st = manager->start(config);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::AddrInUse);
  // Only the message prefix is fixed; the text after "(" differs from run to run.
  EXPECT_EQ(st.error().message.rfind("port " + std::to_string(port) + " is held by pid " + std::to_string(::getpid()) +
                                         " which is not our node.exe (",
                                     0),
            0u)
      << st.error().message;
  // No record and no owned pid: the refusal came before any launch.
  EXPECT_EQ(record_count(), 0);
  EXPECT_FALSE(manager->owned_pid());
}

// Another program on the application's port is none of its processes: a stop and a reconfigure do not wait
// for it (a warning names it), while a start still refuses it.
TEST_F(CoreManagerE2E, StopAndReconfigureDoNotWaitForAForeignListener) {
  reinit();
  manager->update_configuration(config);
  SilentListener foreign({.port = static_cast<std::uint16_t>(port)});
  ASSERT_TRUE(foreign.ok());
  const std::string warning = "orvikcore: stop: port " + std::to_string(port) + " is held by " +
                              orvik::component::describe_process(::getpid()) +
                              ", which is not ours; not waiting for it";
  // Stop and reconfigure run in turn against the same foreign listener. Each must succeed, leave
  // the component Stopped and log the warning.
  struct Case {
    const char* what;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"stop", [&] { return manager->stop(); }},
      {"reconfigure", [&] { return manager->reconfigure(config); }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the name of the case that produced it.
    SCOPED_TRACE(c.what);
    log::Capture capture;
    Status st = c.run();
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(manager->state(), ComponentState::Stopped);
    EXPECT_TRUE(capture.contains(log::Level::Warn, warning)) << capture.all_text();
    // Not waiting shows as the absence of any "waiting for port" line.
    EXPECT_FALSE(capture.contains("waiting for port")) << capture.all_text();
  }
  // After both, a start still refuses the port and launches nothing.
  Status st = manager->start(config);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::AddrInUse);
  EXPECT_EQ(record_count(), 0);
}

TEST_F(CoreManagerE2E, LeftoverOwnProcessIsReplaced) {
  reinit();
  // Our node from an earlier run: alive, not listening, named in the pid file.
  steer({{"no_listen", true}});
  const pid_t old = spawn_standin(port);
  // Waiting for the record shows the process has started and read steer.json with no_listen, so
  // removing the file cannot change its behavior.
  record(old);
  // Removing steer.json lets the replacement launched by start listen normally.
  std::filesystem::remove(app() / "steer.json");
  // The pid file names the idle process, the case that start must treat as its own leftover.
  ASSERT_TRUE(manager->write_pid_file(old).ok());

  log::Capture cap;
  Status st = manager->start(config);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "orvik-core: start: killing leftover our process pid=" + std::to_string(old) + " before respawn"));
  EXPECT_FALSE(proc::process_running(old));
  ASSERT_TRUE(manager->owned_pid());
  // A different pid that listens and is written to the pid file shows a replacement, not a reuse.
  EXPECT_NE(*manager->owned_pid(), static_cast<std::uint32_t>(old));
  EXPECT_TRUE(listening(*manager->owned_pid()));
  EXPECT_EQ(read_text(manager->pid_file()), std::to_string(*manager->owned_pid()));
  EXPECT_EQ(manager->state(), ComponentState::Running);
}

TEST_F(CoreManagerE2E, AdoptsOwnListener) {
  reinit();
  // Listening but failing its self test: start adopts it instead of launching.
  steer({{"alive", "fail"}});
  const pid_t own = spawn_standin(port);
  // The test waits until the process listens before writing the pid file, so start finds it on the
  // port.
  ASSERT_TRUE(wait_until([&] { return listening(own); }));
  // The pid file names a pid other than the listener's, yet start adopts the listener it finds on
  // the port.
  ASSERT_TRUE(manager->write_pid_file(999999).ok());

  log::Capture cap;
  Status st = manager->start(config);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(manager->state(), ComponentState::Running);
  EXPECT_EQ(manager->owned_pid(), static_cast<std::uint32_t>(own));
  EXPECT_EQ(read_text(manager->pid_file()), std::to_string(own));
  EXPECT_TRUE(cap.contains(log::Level::Trace, "orvik-core: start: adopted existing listener pid=" + std::to_string(own)));
  EXPECT_EQ(record_count(), 1);
  // An empty graphql list shows the adopted process got no run request.
  EXPECT_TRUE(record(own)["graphql"].empty());
  // An adopted process is not placed in the manager's job.
  EXPECT_FALSE(manager->holds_job());

  // A new manager (a restarted service) finds it through the pid file; stop ends it.
  manager = make_manager();
  manager->update_configuration(config);
  EXPECT_EQ(manager->check_status(), ComponentState::Stopped);  // it fails its self test
  EXPECT_EQ(manager->owned_pid(), static_cast<std::uint32_t>(own));
  // The new manager stops the process it found through the pid file, not one it started.
  const Status stopped = manager->stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_FALSE(proc::process_running(own));
}

TEST_F(CoreManagerE2E, ReconcileTable) {
  reinit();
  manager->update_configuration(config);
  steer({{"no_listen", true}});
  const pid_t idle = spawn_standin(port);  // ours, not listening
  // Waiting for the record before removing steer.json ensures the idle process read no_listen.
  record(idle);
  std::filesystem::remove(app() / "steer.json");
  const pid_t listener = spawn_standin(port);  // ours, listening
  ASSERT_TRUE(wait_until([&] { return listening(listener); }));
  const auto pidf = manager->pid_file();
  const std::string L = std::to_string(listener);

  // With our listener on the port.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool warns;
  } with_listener[] = {
      {"file names the listener", L, false},
      {"file names the listener, padded", " +" + L + "\n", false},
      {"no file", std::nullopt, true},
      {"file names another pid", std::to_string(idle), true},
      {"unreadable number", "4242abc", true},
  };
  for (const auto& c : with_listener) {
    // Each case begins from a removed file, so no earlier case's content carries over.
    std::filesystem::remove(pidf);
    if (c.file) write_text(pidf, *c.file);
    log::Capture cap;
    ASSERT_TRUE(manager->reconcile_windows_process().ok()) << c.name;
    EXPECT_EQ(manager->owned_pid(), static_cast<std::uint32_t>(listener)) << c.name;
    EXPECT_EQ(cap.contains("orvikcore: windows: pid file stale ("), c.warns) << c.name;
    if (c.warns) {
      // After a warning, the pid file has been rewritten to name the listener.
      EXPECT_EQ(read_text(pidf), L) << c.name;
    }
  }
  {
    std::filesystem::remove(pidf);
    log::Capture cap;
    ASSERT_TRUE(manager->reconcile_windows_process().ok());
    EXPECT_TRUE(cap.contains(log::Level::Warn, "orvikcore: windows: pid file stale (None); adopting listener pid " + L));
    EXPECT_TRUE(cap.contains(log::Level::Info, "orvikcore: windows: reconcile port=" + std::to_string(port) +
                                                   " listener_pid=Some(" + L + ") file_pid=None"));
  }

  // Without a listener.
  (void)own_children.back().signal(SIGKILL);
  (void)own_children.back().wait();
  // The listener's socket may linger briefly after its death, so the test waits until the port
  // reports no listener.
  ASSERT_TRUE(wait_until([&] { return !*proc::tcp_listener_pid(port); }));
  // Cases with no listener: only our own live node keeps both ownership and the pid file; any
  // other entry is removed with a warning naming it.
  struct NoListener {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::uint32_t> owned;
    bool file_kept;
  } without[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"our idle node", std::to_string(idle), static_cast<std::uint32_t>(idle), true},
      {"not our program", std::to_string(::getpid()), std::nullopt, false},
      {"no such process", "2147483000", std::nullopt, false},
      {"dead listener pid", L, std::nullopt, false},
  };
  for (const auto& c : without) {
    std::filesystem::remove(pidf);
    if (c.file) write_text(pidf, *c.file);
    log::Capture cap;
    ASSERT_TRUE(manager->reconcile_windows_process().ok()) << c.name;
    EXPECT_EQ(manager->owned_pid(), c.owned) << c.name;
    EXPECT_EQ(std::filesystem::exists(pidf), c.file_kept) << c.name;
    if (c.file && !c.file_kept) {
      EXPECT_TRUE(cap.contains(log::Level::Warn, "orvikcore: windows: removing stale pid file entry " + *c.file)) << c.name;
    }
  }

  // A foreign listener: AddrInUse, the owned pid stays.
  write_text(pidf, std::to_string(idle));
  ASSERT_TRUE(manager->reconcile_windows_process().ok());
  SilentListener foreign({.port = static_cast<std::uint16_t>(port)});
  ASSERT_TRUE(foreign.ok());
  // With a foreign listener the reconcile fails with AddrInUse, keeps the earlier owned pid, and
  // check_status reports Error.
  Status st = manager->reconcile_windows_process();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::AddrInUse);
  EXPECT_EQ(manager->owned_pid(), static_cast<std::uint32_t>(idle));
  EXPECT_EQ(manager->check_status(), ComponentState::Error);
}

TEST_F(CoreManagerE2E, RunRequestAnswers) {
  reinit();
  struct Case {
    const char* answer;
    bool ok;
    bool warned;
  } cases[] = {
      {"false", false, false}, {"null", false, false}, {"errors", true, true},
      {"500", true, true},     {"empty", true, true},  {"extra", true, false},
  };
  for (const auto& c : cases) {
    steer({{"graphql", c.answer}});
    log::Capture cap;
    Status st = manager->start(config);
    EXPECT_EQ(st.ok(), c.ok) << c.answer;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(st.error().message, "failed to reconfigure orvik-core server with params");
    }
    EXPECT_EQ(cap.contains("error when running server "), c.warned) << c.answer;
    // The application keeps running either way.
    EXPECT_EQ(manager->state(), ComponentState::Running) << c.answer;
    ASSERT_TRUE(manager->owned_pid());
    EXPECT_TRUE(proc::process_running(*manager->owned_pid()));
    EXPECT_EQ(record(*manager->owned_pid())["graphql"].size(), 1u);
    // Each case stops the application, so the next start launches a fresh process that reads the
    // new steer.json.
    ASSERT_TRUE(manager->stop().ok()) << c.answer;
  }
}

TEST_F(CoreManagerE2E, SlowRunRequestIsCutAfterFiveSeconds) {
  reinit();
  // The application answers the run request only after 20000 ms.
  steer({{"graphql", "slow"}, {"graphql_delay_ms", 20000}});
  log::Capture cap;
  auto t0 = std::chrono::steady_clock::now();
  Status st = manager->start(config);
  auto took = std::chrono::steady_clock::now() - t0;
  const auto returned = std::chrono::system_clock::now();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(cap.contains("error when running server "));
  // A start faster than five seconds would mean the request was not left to run for its full
  // limit.
  EXPECT_GE(took, 5s);
  // Not kept waiting for the answer, which would come after 20 s. Timed from the request's arrival: the
  // application's start-up before it takes as long as the machine's load makes it.
  ASSERT_TRUE(manager->owned_pid());
  const json requests = record(*manager->owned_pid())["graphql"];
  ASSERT_EQ(requests.size(), 1u);
  // at_ms is read as milliseconds on the system clock, matching the point taken after start
  // returned; a steady clock cannot be compared with the application's time.
  const std::chrono::system_clock::time_point arrived{std::chrono::milliseconds(requests[0]["at_ms"].get<std::int64_t>())};
  // The reply would come 20 s after arrival. Returning within 15 s of arrival shows start did not
  // wait for it, leaving margin for the five-second cut.
  EXPECT_LT(returned - arrived, 15s);
  EXPECT_EQ(manager->state(), ComponentState::Running);
}

TEST_F(CoreManagerE2E, NeverPassingSelfTestEndsStopped) {
  reinit();
  steer({{"alive", "fail"}});
  OrvikCoreOptions o = quick();
  // Three attempts, two seconds apart, with the application answering 503 each time.
  o.self_tests = 3;
  // Three attempts must span node's start-up even on a loaded machine, so that the last one reaches the app.
  o.start_pause = 2s;
  manager = make_manager(o);
  Status st = manager->start(config);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Other);
  EXPECT_EQ(st.error().message, "Server responsed with status 503 Service Unavailable");
  EXPECT_EQ(manager->state(), ComponentState::Stopped);
  EXPECT_FALSE(manager->owned_pid());
  EXPECT_FALSE(*proc::tcp_listener_pid(port));
  // One record only: a failing self test does not lead to a relaunch.
  ASSERT_EQ(record_count(), 1);
  for (auto& e : std::filesystem::directory_iterator(app())) {
    if (e.path().filename().string().rfind("record-", 0) != 0) continue;
    json r = json::parse(read_text(e.path()));
    // An early attempt may find the app not yet listening (slow start under load); never more than allowed.
    EXPECT_GE(r["alive"].get<int>(), 1);
    EXPECT_LE(r["alive"].get<int>(), 3);
    EXPECT_FALSE(proc::process_running(r["pid"].get<int>()));
  }
}

TEST_F(CoreManagerE2E, CredentialsOnlyGoToTheLaunchedApplication) {
  reinit();
  // Our application never listens; someone else answers on the port once it has been launched.
  steer({{"no_listen", true}});
  // The impostor answers /alive with 200 and counts every /graphql call it receives.
  httplib::Server impostor;
  std::atomic<int> graphql_hits{0};
  impostor.Get("/alive", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  impostor.Post("/graphql", [&](const httplib::Request&, httplib::Response& res) {
    ++graphql_hits;
    res.set_content(R"({"data":{"runApplication":true}})", "application/json");
  });
  std::thread serve;
  OrvikCoreOptions o = quick();
  // The longer pause gives the test time to bind the port after the launch and before the first
  // self test.
  o.start_pause = 500ms;
  manager = make_manager(o);
  // Start runs on another thread so the test can take the port while start is waiting.
  auto started = std::async(std::launch::async, [&] { return manager->start(config); });
  // One record means the application has been launched; only then does the impostor bind.
  ASSERT_TRUE(wait_until([&] { return record_count() == 1; }));
  ASSERT_TRUE(impostor.bind_to_port("127.0.0.1", port));
  serve = std::thread([&] { impostor.listen_after_bind(); });
  Status st = started.get();
  // The impostor is stopped and its thread joined before the assertions, so a failure cannot leave
  // the thread running.
  impostor.stop();
  serve.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::AddrInUse) << st.error().message;
  // Zero hits: the run request with its credentials never went to the impostor.
  EXPECT_EQ(graphql_hits.load(), 0);
}
