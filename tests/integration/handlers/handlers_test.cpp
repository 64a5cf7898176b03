// The control API's component handlers, driven through the real orvik_bus against real components.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/bus_program.h"
#include "handlers_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::Answer;
using orvik::testing::BusProgram;
using orvik::testing::processes_below;
using orvik::testing::read_text;
using namespace orvik::testing::handlers;

std::string named(const std::string& name, const std::string& extra = "") {
  return "{\"name\":\"" + name + "\"" + extra + "}";
}

// One orvik_bus on a private root: free ports for every component, its own repository (web application
// packages on the test's web port), its own platform directory.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<BusProgram>(ORVIK_BUS_PROGRAM, "");
    ports = Ports::pick();
    write_text(bus->root() / "conf" / "public.toml", public_toml(ports));
    repo = std::make_unique<GatedRepository>(private_packages(bus->base(), ports.web));
    ASSERT_TRUE(repo->start());
    bus->set_env("ORVIK_REPOSITORY_URL", repo->base_url());
    ASSERT_TRUE(bus->start());
  }
  void TearDown() override {
    // Held downloads are let go first, so that the components' stops are not queued behind them.
    if (repo) repo->stop();
    if (bus) bus->cleanup();
  }

  Answer post(const std::string& route, const std::string& body) const { return bus->post(route, body); }
  std::string status(const std::string& name) const { return post("/status", named(name)).body; }
  fs::path root() const { return bus->root(); }
  fs::path runtime_toml() const { return root() / "runtime" / "public.toml"; }
  // The components' own processes, without the ones they spawn per request (database backends, nginx
  // workers): those whose parent is not itself a component process.
  std::set<pid_t> component_processes() const {
    auto all = processes_below(bus->base());
    std::set<pid_t> set(all.begin(), all.end()), out;
    for (pid_t p : all) {
      if (p == bus->pid()) continue;
      const std::string stat = read_text("/proc/" + std::to_string(p) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == bus->pid() || !set.count(parent)) out.insert(p);
    }
    return out;
  }
  // A start may answer before the component listens (nginx binds after its launch).
  bool await_running(const std::string& name) const {
    for (int i = 0; i < 300; ++i) {
      if (status(name) == "running") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<BusProgram> bus;
  Ports ports;
  std::unique_ptr<GatedRepository> repo;
};

TEST_F(Handlers, RedisLifeCycle) {
  EXPECT_EQ(bus->post("/reinitialize", R"({"name":"redis"})").status, 200);
  EXPECT_EQ(bus->post("/start", R"({"name":"redis"})").status, 200);
  EXPECT_EQ(bus->post("/status", R"({"name":"redis"})").body, "running");
  EXPECT_EQ(bus->post("/stop", R"({"name":"redis"})").status, 200);
  EXPECT_EQ(bus->post("/status", R"({"name":"redis"})").body, "stopped");
  EXPECT_EQ(bus->post("/uninstall", R"({"name":"redis"})").status, 200);
}

struct ComponentCase {
  std::string name;
  std::string reinit_extra;  // added to the reinitialize body
  std::uint16_t Ports::*port;
  std::string never_ran;                  // the logs error while there is no log
  std::vector<std::string> removed;       // below the root, gone after uninstall
  std::string package;                    // the downloaded package clean removes (below tmp)
  bool log_outlives = false;              // the log survives reinitialize and uninstall
};

const std::vector<ComponentCase>& component_cases() {
  static const std::vector<ComponentCase> cases{
      {"postgres", "", &Ports::postgres, "service not started or log files got deleted.",
       {"runtime/postgresql/db"}, "postgresql-14.10-postgis-3.4.2.tar.gz", true},
      {"redis", "", &Ports::redis, "redis: manager: logs: service not started or log files got deleted.",
       {"runtime/redis"}, "redis-8.10.2.zip"},
      {"mosquitto", "", &Ports::mqtt, "mosquitto: manager: logs: service not started or log files got deleted.",
       {"runtime/mosquitto"}, "mosquitto_2.0.17.tar.gz"},
      {"orvik-core", R"(,"version":"1.0.0")", &Ports::core, "service not started or log files got deleted.",
       {"runtime/orvik-core", "assets/orvik-core"}, "orvik-core_1.0.0.tar.gz"},
      {"orvik-web-app", R"(,"version":"1.0.0")", &Ports::web, "service not started or log files got deleted.",
       {"runtime/orvik-web-app", "assets/orvik-web-app"}, "orvik-web-app_1.0.0.tar.gz"},
  };
  return cases;
}

// Every component through reinitialize, start, status, logs, reconfigure, stop and uninstall, one after the
// other on one program; clean before anything was downloaded and after everything was.
TEST_F(Handlers, EveryComponentThroughItsWholeLife) {
  const fs::path tmp = root() / "tmp";
  {
    SCOPED_TRACE("clean with nothing downloaded");
    EXPECT_EQ(post("/clean", "").status, 200);
    EXPECT_TRUE(fs::exists(tmp / "orvik_bus.log"));
  }
  for (const ComponentCase& c : component_cases()) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = ports.*c.port;
    // A component that was never started is not running: the stop does nothing.
    EXPECT_EQ(post("/stop", named(c.name)).status, 200);

    Answer reinit = post("/reinitialize", named(c.name, c.reinit_extra));
    ASSERT_EQ(reinit.status, 200) << reinit.body;
    if (c.name == "postgres")
      EXPECT_TRUE(std::regex_match(reinit.body, std::regex(R"(\{credentials: [^\s{}]{16}\})"))) << reinit.body;
    else
      EXPECT_EQ(reinit.body, "");
    EXPECT_NE(status(c.name), "running");
    EXPECT_NE(status(c.name), "uninitialized");
    if (!c.log_outlives) {
      Answer never = post("/logs", named(c.name));
      EXPECT_EQ(never.status, 500);
      EXPECT_EQ(error_text(never.body), c.never_ran);
    }

    Answer started = post("/start", named(c.name));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "");
    EXPECT_TRUE(await_running(c.name));
    EXPECT_TRUE(tcp_open(port));

    // A second start finds it running and leaves every process of it as it was.
    const std::set<pid_t> before = component_processes();
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(post("/start", named(c.name, R"(,"verbose":true)")).status, 200);
    EXPECT_EQ(component_processes(), before);
    EXPECT_EQ(status(c.name), "running");

    Answer log = post("/logs", named(c.name));
    EXPECT_EQ(log.status, 200) << log.body;
    EXPECT_FALSE(log.body.empty());
    Answer one = post("/logs", named(c.name, R"(,"lines":1)"));
    EXPECT_EQ(one.status, 200) << one.body;
    EXPECT_FALSE(one.body.empty());
    EXPECT_EQ(one.body.find('\n'), one.body.size() - 1) << one.body;

    // Applying the configuration again keeps it running on the same port.
    Answer reconf = post("/reconfigure", named(c.name));
    EXPECT_EQ(reconf.status, 200) << reconf.body;
    EXPECT_TRUE(await_running(c.name));
    EXPECT_TRUE(tcp_open(port));

    EXPECT_EQ(post("/stop", named(c.name)).status, 200);
    EXPECT_EQ(status(c.name), "stopped");
    EXPECT_FALSE(tcp_open(port));
    EXPECT_EQ(post("/stop", named(c.name)).status, 200);
    EXPECT_EQ(status(c.name), "stopped");

    Answer removed = post("/uninstall", named(c.name));
    EXPECT_EQ(removed.status, 200) << removed.body;
    // Removed with everything in it (a manager may leave the directory itself, empty).
    for (const std::string& rel : c.removed)
      EXPECT_TRUE(!fs::exists(root() / rel) || fs::is_empty(root() / rel)) << rel;
    if (!c.log_outlives) {
      Answer gone = post("/logs", named(c.name));
      EXPECT_EQ(gone.status, 500);
      EXPECT_EQ(error_text(gone.body), c.never_ran);
    }
    EXPECT_NE(status(c.name), "running");
    EXPECT_TRUE(fs::exists(tmp / c.package)) << "uninstall keeps the downloaded package";
  }
  {
    SCOPED_TRACE("clean after every package was downloaded");
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(tmp)) kept.push_back(e.path().filename().string());
    EXPECT_EQ(post("/clean", "").status, 200);
    for (const ComponentCase& c : component_cases()) {
      EXPECT_FALSE(fs::exists(tmp / c.package)) << c.package;
      EXPECT_TRUE(fs::exists(tmp / (c.package + ".checksum"))) << c.package;
    }
    // Nothing else goes: checksums, the runtime dependencies' packages, the log.
    for (const std::string& f : kept) {
      bool component_package = std::any_of(component_cases().begin(), component_cases().end(),
                                           [&](const ComponentCase& c) { return c.package == f; });
      if (!component_package) {
        EXPECT_TRUE(fs::exists(tmp / f)) << f;
      }
    }
    EXPECT_EQ(post("/clean", "").status, 200);
  }
}

}  // namespace
