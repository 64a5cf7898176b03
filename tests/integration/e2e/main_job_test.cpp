// The main job (scripts/run) as a new user meets it, on a demo root, ports and platform directory of its
// own: from an empty root every component ends running with secrets of this installation that are never
// printed; after any one component is uninstalled a run installs it again; a failing component does not
// keep the run from the others, and the run says so; "stop" ends everything it started.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fixtures/bus_program.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/stack.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

constexpr std::array<const char*, 5> kComponents{"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};

// The secret keys of the shipped configuration and their shipped values.
const std::map<std::string, std::string> kShippedSecrets{
    {"dbpassword", "postgres"}, {"password", "orvik-redis"}, {"ota_token", "demo_ident"}};

// `key = value` lines of a TOML file by "section.key" (top-level keys have an empty section).
std::map<std::string, std::string> toml_values(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line, section;
  static const std::regex kv(R"re(^([A-Za-z_]+) = "?([^"]*)"?$)re");
  for (std::smatch m; std::getline(in, line);) {
    if (line.starts_with("[")) section = line.substr(1, line.find(']') - 1);
    else if (std::regex_match(line, m, kv)) out[section + "." + m[1].str()] = m[2].str();
  }
  return out;
}

class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the main job runs as root";
    std::string t = (fs::temp_directory_path() / "orvik-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base = t;
    fs::permissions(base, fs::perms(0755));
    demo = base / "demo";
    // The demo's templates as the script would copy them, with this test's ports and the shipped secrets.
    fs::create_directories(demo);
    fs::copy(fs::path(ORVIK_SOURCE_DIR) / "conf", demo / "conf", fs::copy_options::recursive);
    write_text(demo / "conf" / "public.toml", shipped_public_toml_on(ports));
    packages = private_packages(base, ports.web, {"1.0.0"});
  }

  void TearDown() override {
    if (base.empty()) return;
    if (fs::exists(demo / "orvik_bus.pid")) run("stop");
    // Whatever still runs from below the base (components, orvik_bus, the repository server).
    for (int round = 0; round < 3; ++round) {
      auto pids = processes_below(base);
      if (pids.empty()) break;
      for (pid_t p : pids) ::kill(p, round == 0 ? SIGTERM : SIGKILL);
      ::usleep(round == 0 ? 1000 * 1000 : 200 * 1000);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  RunResult run(const std::string& arg = "") {
    std::vector<std::string> argv{"bash", std::string(ORVIK_SOURCE_DIR) + "/scripts/run"};
    if (!arg.empty()) argv.push_back(arg);
    RunResult o = run_program(argv,
                           {{"BUILD_DIR", ORVIK_BINARY_DIR}, {"ORVIK_DEMO_ROOT", demo.string()},
                            {"ORVIK_DEMO_PORT", std::to_string(ports.service)},
                            {"ORVIK_PACKAGES_DIR", packages.string()}});
    outputs += o.out;
    return o;
  }

  httplib::Result post(const std::string& route, const std::string& name) {
    httplib::Client c("127.0.0.1", ports.service);
    c.set_read_timeout(300s);
    return c.Post(route.c_str(), "{\"name\":\"" + name + "\"}", "application/json");
  }
  std::string status(const std::string& name) {
    auto r = post("/status", name);
    return r ? r->body : std::string("no answer");
  }

  // The run succeeded and every component runs: by the API and by the run's own summary.
  void expect_all_running(const RunResult& o, const std::string& when) {
    EXPECT_EQ(o.status, 0) << when << ":\n" << o.out;
    for (const char* c : kComponents) {
      EXPECT_EQ(status(c), "running") << when << ": " << c;
      EXPECT_NE(o.out.find(std::string("run:   ") + c + ": ok (running)"), std::string::npos) << when << ": " << c;
    }
  }

  // As an unprivileged local account: psql's and redis-cli's exit status and output.
  RunResult as_nobody(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> all{"runuser", "-u", "nobody", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_program(all, env);
  }
  bool postgres_login(const std::string& user, const std::string& password) {
    RunResult o = as_nobody({"psql", "-h", "127.0.0.1", "-p", std::to_string(ports.postgres), "-U", user, "-d",
                             "postgres", "-At", "-c", "SELECT 1"},
                          {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "10"}});
    return o.status == 0 && o.out == "1\n";
  }
  bool redis_login(const std::string& password) {
    RunResult o = as_nobody({"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(ports.redis), "PING"},
                          {{"REDISCLI_AUTH", password}});
    return o.out.find("PONG") != std::string::npos;
  }

  StackPorts ports = StackPorts::pick();
  fs::path base, demo, packages;
  std::string outputs;  // every run's output, searched for the secrets at the end
};

TEST_F(MainJob, OwnSecretsRecoveryOfEachComponentAndARunThatCarriesOn) {
  // From an empty demo root.
  expect_all_running(run(), "first run");

  // This installation's secrets: new values, readable by root only, in force in the running configuration.
  const fs::path conf = demo / "conf" / "public.toml";
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((demo / "runtime" / "public.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const auto values = toml_values(read_text(conf));
  const auto running = toml_values(read_text(demo / "runtime" / "public.toml"));
  std::vector<std::string> secrets;
  for (const auto& [key, value] : values) {
    const std::string name = key.substr(key.find('.') + 1);
    if (!kShippedSecrets.count(name)) continue;
    EXPECT_NE(value, kShippedSecrets.at(name)) << key;
    EXPECT_GE(value.size(), 32u) << key;
    EXPECT_EQ(running.count(key) ? running.at(key) : "", value) << key;
    secrets.push_back(value);
  }
  EXPECT_EQ(secrets.size(), 5u);  // the database password of three sections, Redis, the core's token
  EXPECT_NE(values.at("postgres.dbpassword"), values.at("redis.password"));
  EXPECT_NE(outputs.find("this installation's secrets are in " + conf.string()), std::string::npos) << outputs;

  // A local account other than root cannot log in with the shipped values, only with this installation's.
  EXPECT_FALSE(postgres_login("postgres", "postgres"));
  EXPECT_TRUE(postgres_login("postgres", values.at("postgres.dbpassword")));
  EXPECT_FALSE(redis_login("orvik-redis"));
  EXPECT_TRUE(redis_login(values.at("redis.password")));

  // Nothing of the stack runs as root (orvik_bus aside, whose command line names the demo root).
  int seen = 0;
  const pid_t bus = std::stoi(read_text(demo / "orvik_bus.pid"));
  EXPECT_EQ(processes_not_as_account(demo, bus, seen), std::vector<std::string>{});
  EXPECT_GE(seen, 7);

  // After any one component is uninstalled, a run installs and starts it again, and only it.
  for (const char* c : kComponents) {
    auto r = post("/uninstall", c);
    ASSERT_TRUE(r && r->status == 200) << c << ": " << (r ? r->body : "no answer");
    const RunResult o = run();
    expect_all_running(o, std::string("after uninstalling ") + c);
    EXPECT_NE(o.out.find(std::string("run: installing ") + c + " "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("run: installing ", o.out.find(std::string("run: installing ") + c + " ") + 1),
              std::string::npos)
        << o.out;
  }

  // A component that cannot start (another program holds the broker's port) fails the run, and the run
  // still starts the components after it; the summary names each outcome. Both are stopped first, for sure:
  // the stops succeed and their servers are gone, so that only the run can make the web application run again.
  const std::pair<std::string, std::uint16_t> stopped_first[] = {{"orvik-web-app", ports.web},
                                                                  {"mosquitto", ports.mqtt}};
  std::map<std::string, pid_t> before;
  for (const auto& [c, port] : stopped_first) {
    const auto listener = orvik::platform::process::tcp_listener_pid(port);
    ASSERT_TRUE(listener.ok() && listener->has_value()) << c << " does not listen on its port " << port;
    before[c] = static_cast<pid_t>(**listener);
    auto r = post("/stop", c);
    ASSERT_TRUE(r && r->status == 200) << c << ": " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
    EXPECT_EQ(status(c), "stopped") << c;
    EXPECT_FALSE(has_listener(port)) << c;
    EXPECT_TRUE(wait_until([&] { return !orvik::platform::process::process_running(before[c]); })) << c;
  }
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ports.mqtt);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  const RunResult blocked = run();
  ::close(holder);
  EXPECT_NE(blocked.status, 0) << blocked.out;
  EXPECT_NE(blocked.out.find("run:   mosquitto: FAILED: starting failed"), std::string::npos) << blocked.out;
  EXPECT_EQ(status("orvik-web-app"), "running");
  EXPECT_NE(blocked.out.find("run: orvik-web-app started"), std::string::npos) << blocked.out;
  EXPECT_NE(blocked.out.find("run:   orvik-web-app: ok (running)"), std::string::npos) << blocked.out;
  {
    const auto listener = orvik::platform::process::tcp_listener_pid(ports.web);
    ASSERT_TRUE(listener.ok() && listener->has_value()) << "nothing listens on the web application's port";
    EXPECT_NE(static_cast<pid_t>(**listener), before["orvik-web-app"]);
  }
  // The summary comes last, in the components' order.
  const auto summary = blocked.out.find("run: summary:");
  ASSERT_NE(summary, std::string::npos);
  size_t at = summary;
  for (const char* c : kComponents) {
    const auto next = blocked.out.find(std::string("run:   ") + c + ": ", at);
    EXPECT_NE(next, std::string::npos) << c;
    at = next == std::string::npos ? at : next;
  }
  // Once the port is free again, the next run recovers it.
  expect_all_running(run(), "after the port was freed");

  // No run printed a secret.
  for (const std::string& secret : secrets) EXPECT_EQ(outputs.find(secret), std::string::npos);

  // "stop" ends every component and orvik_bus.
  const RunResult stopped = run("stop");
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_TRUE(wait_until([&] { return processes_below(base).empty(); }));
}

}  // namespace
