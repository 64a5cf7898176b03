// The whole stack through the real orvik_bus: every component installed and started from an empty root over
// the control API, checked from the outside with the components' own clients, carried over a restart of the
// program, uninstalled, and finally every log and answer searched for the configured secrets.
#include <fcntl.h>
#include <sys/wait.h>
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
#include "integration/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::Answer;
using orvik::testing::BusProgram;
using orvik::testing::free_port;
using orvik::testing::read_text;
using orvik::testing::write_text;
using namespace e2e;

constexpr std::array<const char*, 5> kComponents{"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};

// Distinct values, so that a leak found in a log names its source.
constexpr const char* kDbUser = "orvikadm";
constexpr const char* kDbPassword = "pg-Pw-5a7c1e93";
constexpr const char* kRedisPassword = "rd-Pw-b24f60d8";
constexpr const char* kMqttUser = "orvikmqtt";
constexpr const char* kMqttPassword = "mq-Pw-0e9d3b71";
constexpr const char* kOtaToken = "ota-Tk-71c2a4f5";
constexpr const char* kDbName = "orvikdb";

struct Ports {
  std::uint16_t postgres = free_port();
  std::uint16_t redis = free_port();
  std::uint16_t mqtt = free_port();
  std::uint16_t core = free_port();
  std::uint16_t web = free_port();
};

std::string http_page(std::uint16_t port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(10s);
  auto r = c.Get(target.c_str());
  return r && r->status == 200 ? r->body : std::string();
}

std::string public_toml(const Ports& p) {
  const std::string db = "dbhost = \"127.0.0.1\"\ndbport = " + std::to_string(p.postgres) + "\n";
  return "title = \"Orvik BUS\"\nservice_port = 2000\n\n"
         "[postgres]\n" + db + "dbuser = \"" + kDbUser + "\"\ndbpassword = \"" + kDbPassword +
         "\"\ndbname = \"" + kDbName + "\"\n\n"
         "[mosquitto]\nhost = \"127.0.0.1\"\nport = " + std::to_string(p.mqtt) + "\n" + db + "dbuser = \"" +
         kMqttUser + "\"\ndbpassword = \"" + kMqttPassword + "\"\ndbname = \"" + kDbName + "\"\n\n"
         "[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(p.redis) + "\npassword = \"" + kRedisPassword +
         "\"\n\n"
         "[orvik_core]\nuse_ssl = false\nssl_file_path = \"../config/ssl/\"\nserver_name = \"app.example\"\n"
         "app_url = \"https://app.example\"\nota_url = \"https://ota.example\"\nota_token = \"" + kOtaToken +
         "\"\nmqtt_port = " + std::to_string(p.mqtt) + "\nmqtt_mask_port = " + std::to_string(p.mqtt) +
         "\nport = " + std::to_string(p.core) + "\n" + db + "dbuser = \"" + kDbUser + "\"\ndbpassword = \"" +
         kDbPassword + "\"\ndbname = \"" + kDbName + "\"\n\n"
         "[orvik_web]\nnginx_bypass = false\nuse_ssl = false\nssl_file_path = \"../config/ssl/\"\n"
         "server_name = \"localhost\"\nport = " + std::to_string(p.web) + "\n";
}

class StackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is prepared below the fixture's own base directory, which it removes at the end.
    bus = std::make_unique<BusProgram>(ORVIK_BUS_PROGRAM, "");
    scratch = bus->base() / "scratch";
    fs::create_directories(scratch);
    write_text(bus->root() / "conf" / "public.toml", public_toml(ports));
    repo = std::make_unique<orvik::testing::RepoServer>(private_repository(bus->base(), ports.web));
    ASSERT_TRUE(repo->start());
    bus->set_env("ORVIK_REPOSITORY_URL", repo->base_url());
  }
  void TearDown() override {
    if (bus) bus->cleanup();
    if (repo) repo->stop();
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

  void check_from_outside() {
    // PostgreSQL with PostGIS, as the configured user; a wrong password is refused.
    const std::vector<std::string> psql{"psql", "-h", "127.0.0.1", "-p", std::to_string(ports.postgres), "-U", kDbUser,
                                        "-d", kDbName, "-At", "-c", "SELECT postgis_full_version()"};
    Outcome pg = run_client(scratch, psql, {{"PGPASSWORD", kDbPassword}, {"PGCONNECT_TIMEOUT", "10"}});
    EXPECT_EQ(pg.status, 0) << pg.out;
    EXPECT_NE(pg.out.find("POSTGIS="), std::string::npos) << pg.out;
    Outcome pg_bad = run_client(scratch, psql, {{"PGPASSWORD", "wrong"}, {"PGCONNECT_TIMEOUT", "10"}});
    EXPECT_NE(pg_bad.status, 0) << pg_bad.out;

    // Redis answers PONG only with the password (redis-cli exits 0 either way).
    const std::vector<std::string> ping{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(ports.redis), "PING"};
    Outcome redis = run_client(scratch, ping, {{"REDISCLI_AUTH", kRedisPassword}});
    EXPECT_NE(redis.out.find("PONG"), std::string::npos) << redis.out;
    Outcome redis_bad = run_client(scratch, ping);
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
    const std::vector<std::string> common{"-h", "127.0.0.1", "-p", std::to_string(ports.mqtt), "-u", kMqttUser,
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
    Outcome pub = run_client(scratch, pub_args(payload), mqtt_env(kMqttPassword));
    EXPECT_EQ(pub.status, 0) << pub.out;
    Outcome got = run_client(scratch, sub, mqtt_env(kMqttPassword));
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, payload + "\n");
    Outcome pub_bad = run_client(scratch, pub_args("refused"), mqtt_env("wrong"));
    EXPECT_NE(pub_bad.status, 0) << pub_bad.out;
    Outcome clear = run_client(scratch, pub_args(""), mqtt_env(kMqttPassword));
    EXPECT_EQ(clear.status, 0) << clear.out;

    // The core application received its run request with the configured token.
    auto records = core_records();
    ASSERT_FALSE(records.empty());
    bool run_request = false;
    for (const auto& r : records)
      run_request |= r.find("runApplication") != std::string::npos && r.find(kOtaToken) != std::string::npos;
    EXPECT_TRUE(run_request) << records.back();

    // nginx serves the web application.
    EXPECT_NE(http_page(ports.web, "/").find("Orvik web application 1.0.0"), std::string::npos);
  }

  // Run as root, no component keeps root rights: every process of theirs (below the root, the program
  // itself aside) runs as the service account.
  void check_processes_run_as_account() {
    if (::geteuid() != 0) GTEST_SKIP() << "the account switch happens only when the service runs as root";
    int seen = 0;
    EXPECT_EQ(processes_not_as_account(bus->root(), bus->pid(), seen), std::vector<std::string>{});
    // PostgreSQL (several), Redis, the broker, node, nginx's master and worker.
    EXPECT_GE(seen, 7);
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

  Ports ports;
  std::unique_ptr<BusProgram> bus;
  std::unique_ptr<orvik::testing::RepoServer> repo;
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
    for (pid_t pid : orvik::testing::processes_below(bus->base())) {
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
  check_processes_run_as_account();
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
    EXPECT_NE(run_client(scratch, ping, {{"REDISCLI_AUTH", kRedisPassword}}).out.find("PONG"), std::string::npos);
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
  EXPECT_TRUE(eventually([&] { return orvik::testing::processes_below(bus->root()).empty(); }));

  // No secret in clear in any log or answer.
  const std::vector<std::pair<std::string, std::string>> secrets{
      {"postgres password", kDbPassword},       {"redis password", kRedisPassword},
      {"mosquitto password", kMqttPassword},    {"core ota_token", kOtaToken},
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

}  // namespace
