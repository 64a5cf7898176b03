// The whole stack through the real orvik_bus: every component installed and started from an empty root over
// the control API, checked from the outside with the components' own clients, carried over a restart of the
// program, uninstalled, and finally every log and answer searched for the configured secrets.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fixtures/bus_program.h"
#include "support/database.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/stack.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

constexpr std::array<const char*, 5> kComponents{"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};

// The broker logs in with its own user, so that a leak names its source.
StackSecrets e2e_secrets() {
  StackSecrets s;
  s.mqtt_user = "orvikmqtt";
  s.mqtt_password = "mq-Pw-0e9d3b71";
  return s;
}
const StackSecrets kSecrets = e2e_secrets();

std::string http_page(std::uint16_t port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(10s);
  auto r = c.Get(target.c_str());
  return r && r->status == 200 ? r->body : std::string();
}

class StackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is prepared below the fixture's own base directory, which it removes at the end.
    bus = std::make_unique<BusProgram>(ORVIK_BUS_PROGRAM, "");
    scratch = bus->base() / "scratch";
    fs::create_directories(scratch);
    write_text(bus->root() / "conf" / "public.toml", stack_public_toml(ports, kSecrets));
    ASSERT_TRUE(bus->serve_packages(private_packages(bus->base(), ports.web, {"1.0.0"})));
  }
  void TearDown() override {
    if (bus) bus->cleanup();
  }

  // Every answer is kept for the final search for secrets.
  Answer post(const std::string& route, const std::string& body) {
    Answer a = bus->post(route, body);
    answers.push_back(route + " " + body + " -> " + std::to_string(a.status) + " " + a.body);
    return a;
  }
  void expect_ok(const std::string& route, const std::string& name, const std::string& extra = "") {
    Answer a = post(route, "{\"name\":\"" + name + "\"" + extra + "}");
    EXPECT_EQ(a.status, 200) << route << " " << name << ": " << a.body;
  }
  std::string status(const std::string& name) {
    return post("/status", "{\"name\":\"" + name + "\"}").body;
  }
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    for (const char* c : kComponents) out[c] = status(c);
    return out;
  }
  void start_all() {
    for (const char* c : kComponents) expect_ok("/start", c);
  }
  void stop_all() {
    // The applications first: they use the servers.
    for (const char* c : {"orvik-web-app", "orvik-core", "mosquitto", "redis", "postgres"}) expect_ok("/stop", c);
  }

  // The core stand-in records each request it receives in record-<pid>.json in its working directory.
  std::vector<std::string> core_records() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(bus->root() / "assets")) {
      const std::string file = e.path().filename().string();
      if (file.rfind("record-", 0) == 0 && e.path().extension() == ".json") out.push_back(read_text(e.path()));
    }
    return out;
  }

  // Installed and started from the empty root, each through its own requests.
  void install_and_start_all() {
    for (const char* c : kComponents) {
      const bool app = std::string(c) == "orvik-core" || std::string(c) == "orvik-web-app";
      expect_ok("/reinitialize", c, app ? R"(,"version":"1.0.0")" : "");
    }
    start_all();
  }

  void check_from_outside() {
    // PostgreSQL with PostGIS, as the configured user; a wrong password is refused.
    const std::vector<std::string> psql{"psql", "-h", "127.0.0.1", "-p", std::to_string(ports.postgres), "-U",
                                        kSecrets.db_user, "-d", kSecrets.db_name, "-At", "-c",
                                        "SELECT postgis_full_version()"};
    RunResult pg = run_program(psql, {{"PGPASSWORD", kSecrets.db_password}, {"PGCONNECT_TIMEOUT", "10"}});
    EXPECT_EQ(pg.status, 0) << pg.out;
    EXPECT_NE(pg.out.find("POSTGIS="), std::string::npos) << pg.out;
    RunResult pg_bad = run_program(psql, {{"PGPASSWORD", "wrong"}, {"PGCONNECT_TIMEOUT", "10"}});
    EXPECT_NE(pg_bad.status, 0) << pg_bad.out;

    // Redis answers PONG only with the password (redis-cli exits 0 either way).
    const std::vector<std::string> ping{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(ports.redis), "PING"};
    RunResult redis = run_program(ping, {{"REDISCLI_AUTH", kSecrets.redis_password}});
    EXPECT_NE(redis.out.find("PONG"), std::string::npos) << redis.out;
    RunResult redis_bad = run_program(ping);
    EXPECT_EQ(redis_bad.out.find("PONG"), std::string::npos) << redis_bad.out;

    // MQTT: a retained message published and read back with the configured login; the password comes from
    // the clients' option files, not the command line. A wrong password is refused.
    const std::string topic = "orvik/e2e/" + std::to_string(::getpid());
    const std::string payload = "round trip " + std::to_string(ports.mqtt);
    auto mqtt_env = [&](const std::string& password) {
      const fs::path dir = scratch / ("mqtt_" + password);
      write_text(dir / "mosquitto_pub", std::string("-P ") + password + "\n");
      write_text(dir / "mosquitto_sub", std::string("-P ") + password + "\n");
      return std::map<std::string, std::string>{{"XDG_CONFIG_HOME", dir.string()}};
    };
    const std::vector<std::string> common{"-h", "127.0.0.1", "-p", std::to_string(ports.mqtt), "-u", kSecrets.mqtt_user,
                                          "-t", topic};
    // An empty message (-n) clears the retained one.
    auto pub_args = [&](const std::string& message) {
      std::vector<std::string> a{"mosquitto_pub"};
      a.insert(a.end(), common.begin(), common.end());
      a.insert(a.end(), {"-r", "-q", "1"});
      if (message.empty()) a.push_back("-n");
      else a.insert(a.end(), {"-m", message});
      return a;
    };
    std::vector<std::string> sub{"mosquitto_sub"};
    sub.insert(sub.end(), common.begin(), common.end());
    sub.insert(sub.end(), {"-C", "1", "-W", "20"});
    // The broker's user is the database's: refused until it exists there, then accepted.
    RunResult pub_no_user = run_program(pub_args("no user yet"), mqtt_env(kSecrets.mqtt_password));
    EXPECT_NE(pub_no_user.status, 0) << pub_no_user.out;
    const orvik::postgresql::ConnectParams superuser{.host = "127.0.0.1", .port = ports.postgres,
                                                     .user = kSecrets.db_user, .password = kSecrets.db_password,
                                                     .dbname = kSecrets.db_name};
    ASSERT_TRUE(create_login(superuser, kSecrets.mqtt_user, kSecrets.mqtt_password));
    RunResult pub = run_program(pub_args(payload), mqtt_env(kSecrets.mqtt_password));
    EXPECT_EQ(pub.status, 0) << pub.out;
    RunResult got = run_program(sub, mqtt_env(kSecrets.mqtt_password));
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, payload + "\n");
    RunResult pub_bad = run_program(pub_args("refused"), mqtt_env("wrong"));
    EXPECT_NE(pub_bad.status, 0) << pub_bad.out;
    RunResult clear = run_program(pub_args(""), mqtt_env(kSecrets.mqtt_password));
    EXPECT_EQ(clear.status, 0) << clear.out;

    // The core application received its run request with the configured token.
    auto records = core_records();
    ASSERT_FALSE(records.empty());
    bool run_request = false;
    for (const auto& r : records)
      run_request |= r.find("runApplication") != std::string::npos && r.find(kSecrets.ota_token) != std::string::npos;
    EXPECT_TRUE(run_request) << records.back();

    // nginx serves the web application.
    EXPECT_NE(http_page(ports.web, "/").find("Orvik web application 1.0.0"), std::string::npos);
  }

  // Logs: the program's own, its output, every log file of the components below the root and the
  // platform directory's service logs. Configuration files and data are not logs.
  std::vector<fs::path> log_files() {
    std::vector<fs::path> out{bus->root() / "tmp" / "orvik_bus.log"};
    for (const fs::path& dir : {bus->root() / "runtime", bus->platform_dir()}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string path = e.path().string();
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".log" || name.starts_with("log") || path.find("/log/") != std::string::npos ||
            path.find("/logs/") != std::string::npos)
          out.push_back(e.path());
      }
    }
    return out;
  }

  StackPorts ports = StackPorts::pick();
  std::unique_ptr<BusProgram> bus;
  fs::path scratch;
  std::vector<std::string> answers;
  // Log texts gathered along the way: uninstalling removes the components' own logs.
  std::vector<std::pair<std::string, std::string>> logs;
  void collect_logs(const std::string& when) {
    for (const fs::path& f : log_files()) logs.emplace_back(f.string() + " (" + when + ")", read_text(f));
  }
  // Command lines are readable by every user of the machine: those of the running components and the
  // registered service command lines.
  void collect_command_lines(const std::string& when) {
    for (pid_t pid : processes_below(bus->base())) {
      std::string cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      logs.emplace_back("command line of pid " + std::to_string(pid) + " (" + when + ")", cmdline);
    }
    const fs::path services = bus->platform_dir() / "services";
    for (const auto& e : fs::directory_iterator(services))
      if (e.path().extension() == ".json") logs.emplace_back(e.path().string() + " (" + when + ")", read_text(e.path()));
  }
};

TEST_F(StackE2E, WholeStackLifeCycleKeepsSecretsOutOfLogsAndAnswers) {
  ASSERT_TRUE(bus->start());
  for (const auto& [name, state] : states()) EXPECT_EQ(state, "uninitialized") << name;

  // Installation from an empty root; PostgreSQL answers with its generated superuser password.
  Answer pg = post("/reinitialize", R"({"name":"postgres"})");
  ASSERT_EQ(pg.status, 200) << pg.body;
  ASSERT_TRUE(pg.body.starts_with("{credentials: ") && pg.body.ends_with("}")) << pg.body;
  const std::string superuser_password = pg.body.substr(14, pg.body.size() - 15);
  ASSERT_GE(superuser_password.size(), 8u);
  answers.pop_back();  // the one answer meant to carry it
  expect_ok("/reinitialize", "redis");
  expect_ok("/reinitialize", "mosquitto");
  expect_ok("/reinitialize", "orvik-core", R"(,"version":"1.0.0")");
  expect_ok("/reinitialize", "orvik-web-app", R"(,"version":"1.0.0")");
  // Installed and not running.
  for (const auto& [name, state] : states()) EXPECT_EQ(state, "stopped") << name;

  start_all();
  for (const auto& [name, state] : states()) EXPECT_EQ(state, "running") << name;
  Answer block = post("/status", R"({"name":"all"})");
  EXPECT_EQ(block.body.find("uninitialized"), std::string::npos) << block.body;
  check_from_outside();
  collect_logs("first start");
  collect_command_lines("first start");
  for (const char* program : {"bin/postgres", "redis-server", "mosquitto", "main.js", "nginx"}) {
    const bool seen = std::any_of(logs.begin(), logs.end(), [&](const auto& l) {
      return l.first.starts_with("command line") && l.second.find(program) != std::string::npos;
    });
    EXPECT_TRUE(seen) << "no running process of " << program;
  }

  stop_all();
  const auto stopped = states();
  for (const auto& [name, state] : stopped) EXPECT_EQ(state, "stopped") << name;
  EXPECT_EQ(http_page(ports.web, "/"), "");

  // The program ends on SIGTERM; started again on the same root it finds the installed components.
  EXPECT_EQ(bus->stop_program(), std::optional<int>(0));
  ASSERT_TRUE(bus->start());
  for (const auto& [name, state] : states()) EXPECT_EQ(state, "stopped") << name;

  start_all();
  for (const auto& [name, state] : states()) EXPECT_EQ(state, "running") << name;
  EXPECT_NE(http_page(ports.web, "/").find("Orvik web application 1.0.0"), std::string::npos);
  {
    const std::vector<std::string> ping{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(ports.redis), "PING"};
    EXPECT_NE(run_program(ping, {{"REDISCLI_AUTH", kSecrets.redis_password}}).out.find("PONG"), std::string::npos);
    // The core application started anew and got its own run request.
    const auto records = core_records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) { return r.find("runApplication") != std::string::npos; }),
              2);
  }

  // The components' logs as the API hands them out (searched with the other answers).
  for (const char* c : kComponents) {
    Answer a = post("/logs", std::string("{\"name\":\"") + c + "\",\"lines\":200}");
    EXPECT_EQ(a.status, 200) << c << ": " << a.body;
    EXPECT_FALSE(a.body.empty()) << c;
  }
  collect_logs("second start");

  for (const char* c : {"orvik-web-app", "orvik-core", "mosquitto", "redis", "postgres"}) expect_ok("/uninstall", c);
  // The applications lose their packages; the servers keep their programs and lose their data, so PostgreSQL
  // (no cluster) reads as initialized and Redis and the broker as stopped.
  const std::map<std::string, std::string> after_uninstall{{"postgres", "initialized"}, {"redis", "stopped"},
                                                           {"mosquitto", "stopped"}, {"orvik-core", "uninitialized"},
                                                           {"orvik-web-app", "uninitialized"}};
  EXPECT_EQ(states(), after_uninstall);
  const fs::path runtime = bus->root() / "runtime";
  EXPECT_FALSE(fs::exists(runtime / "postgresql" / "db"));
  EXPECT_TRUE(fs::is_empty(runtime / "redis"));
  EXPECT_TRUE(fs::is_empty(runtime / "mosquitto"));
  EXPECT_FALSE(fs::exists(bus->root() / "assets" / "orvik-core"));
  EXPECT_FALSE(fs::exists(bus->root() / "assets" / "orvik-web-app"));
  EXPECT_EQ(http_page(ports.web, "/"), "");
  // A stopped service may take a moment to be gone.
  EXPECT_TRUE(wait_until([&] { return processes_below(bus->root()).empty(); }));

  // No secret in clear in any log or answer.
  const std::vector<std::pair<std::string, std::string>> secrets{
      {"postgres password", kSecrets.db_password},       {"redis password", kSecrets.redis_password},
      {"mosquitto password", kSecrets.mqtt_password},    {"core ota_token", kSecrets.ota_token},
      {"superuser password", superuser_password}};
  collect_logs("end");
  std::vector<std::pair<std::string, std::string>> texts = logs;
  texts.emplace_back("orvik_bus stdout", bus->stdout_text());
  texts.emplace_back("orvik_bus stderr", bus->stderr_text());
  for (const auto& a : answers) texts.emplace_back("answer " + a.substr(0, a.find(" -> ")), a);
  ASSERT_GT(texts.size(), 8u);
  for (const auto& [where, text] : texts)
    for (const auto& [what, secret] : secrets) {
      const auto at = text.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << what << " in " << where << ": ..."
          << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400) << "...";
    }
}

// The account switch happens only when the service runs as root; the case is skipped before it starts
// otherwise.
class StackE2EAsRoot : public StackE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the account switch happens only when the service runs as root";
    StackE2E::SetUp();
  }
};

// Run as root, no component keeps root rights: every process of theirs (below the root, the program itself
// aside) runs as the service account and holds no file of root's.
TEST_F(StackE2EAsRoot, NoComponentKeepsRootRights) {
  ASSERT_TRUE(bus->start());
  install_and_start_all();
  for (const auto& [name, state] : states()) ASSERT_EQ(state, "running") << name;
  int seen = 0;
  EXPECT_EQ(processes_not_as_account(bus->root(), bus->pid(), seen), std::vector<std::string>{});
  // PostgreSQL (several), Redis, the broker, node, nginx's master and worker.
  EXPECT_GE(seen, 7);
  // Nor does any hold a file of root's, the program's own output among them (it could rewrite them).
  EXPECT_EQ(descriptors_reaching_others(bus->root(), bus->pid()), std::vector<std::string>{});
  stop_all();
}

}  // namespace
