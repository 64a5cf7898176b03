// Requests that wait, through the real orvik_bus: a request waiting for a component's lock, an idle
// connection or a held operation never delays /alive or the requests of other components, queued requests
// run in the order they arrived, and a stop lets them finish. Operations are held at a gate the test opens
// (a package download, or a database login aimed at a port that never answers), so every ordering below
// follows from the gate, not from how fast anything runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/bus_program.h"
#include "integration/api/wire_cases.h"
#include "support/files.h"
#include "support/ports.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

const std::string kWebGate = "/orvik-web-app_1.0.0.tar.gz";

class OrvikBusConcurrency : public StackBusTest {
 protected:
  // Starts the program on the fixture's configuration (rewritten first when `toml` is given).
  void start(const std::string& toml = "") {
    if (!toml.empty()) write_text(bus->root() / "conf" / "public.toml", toml);
    ASSERT_TRUE(bus->start());
  }

  std::future<Answer> send(const std::string& route, const std::string& body) {
    return std::async(std::launch::async, [this, route, body] { return bus->post(route, body, 300s); });
  }
  // Waits until the program has logged `text` (a handler logs its request on entry, before any lock).
  bool logged(const std::string& text) {
    for (int k = 0; k < 1200; ++k) {
      if (bus->log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The web application's reinstallation at version 1.0.0, held at its download: it holds the web
  // application's lock until the gate opens.
  std::future<Answer> hold_web_app() {
    repo->hold(kWebGate);
    auto held = send("/reinitialize", named("orvik-web-app", R"(,"version":"1.0.0")"));
    EXPECT_TRUE(repo->wait_for_arrival(kWebGate, 120s)) << "the web application's download never started";
    return held;
  }
};

bool pending(std::future<Answer>& f) { return f.wait_for(0s) == std::future_status::timeout; }

TEST_F(OrvikBusConcurrency, QueuedRequestsRunInArrivalOrderWhileOthersAnswerAtOnce) {
  start();
  auto held = hold_web_app();

  // Requests on the same component, each sent once the one before has arrived; every one downloads its own
  // version, so the repository sees them in the order they ran.
  std::vector<std::string> versions;
  std::vector<std::future<Answer>> queued;
  for (int k = 1; k <= 6; ++k) {
    versions.push_back("9.0." + std::to_string(k));
    queued.push_back(send("/reinitialize", named("orvik-web-app", R"(,"version":")" + versions.back() + R"(")")));
    ASSERT_TRUE(logged("version: Some(\"" + versions.back() + "\")")) << versions.back();
  }

  // More requests queue for the same lock than a thread-per-request server would have threads.
  std::vector<std::future<Answer>> crowd;
  for (int k = 0; k < 80; ++k) crowd.push_back(send("/status", named("orvik-web-app")));
  const std::string crowd_line = "received status query request for Json(StatusAPIResquestBody { name: \"orvik-web-app\" })";
  bool all_in = false;
  for (int k = 0; k < 1200 && !all_in; ++k) {
    const std::string log = bus->log_text();
    std::size_t n = 0;
    for (auto at = log.find(crowd_line); at != std::string::npos; at = log.find(crowd_line, at + 1)) ++n;
    all_in = n == crowd.size();
    if (!all_in) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(all_in) << "not every queued request reached its handler";

  // Meanwhile: the liveness answer, and requests on other components, including the uninstall of one.
  Answer alive = bus->get("/alive");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, "Orvik Technologies");
  EXPECT_EQ(bus->post("/status", named("redis"), 60s).body, "uninitialized");
  EXPECT_EQ(bus->post("/status", named("mosquitto"), 60s).body, "uninitialized");
  EXPECT_EQ(bus->post("/logs", named("redis"), 60s).status, 500);  // it never ran
  EXPECT_NE(bus->post("/uninstall", named("mosquitto"), 60s).status, 0);
  EXPECT_EQ(bus->post("/status", R"({"name":"ALL"})", 60s).status, 403);

  // The held request and the queue behind it are all still waiting.
  EXPECT_TRUE(pending(held));
  for (auto& q : queued) EXPECT_TRUE(pending(q));
  for (auto& q : crowd) EXPECT_TRUE(pending(q));
  for (const auto& v : versions) {
    for (const auto& a : repo->arrivals()) EXPECT_EQ(a.path.find("_" + v + ".tar.gz"), std::string::npos) << v;
  }

  repo->release(kWebGate);
  EXPECT_EQ(held.get().status, 200);
  for (auto& q : queued) EXPECT_EQ(q.get().status, 500);  // no such version in the repository
  // Answered after the last reinstallation: the state it left.
  const Answer after = bus->post("/status", named("orvik-web-app"), 60s);
  EXPECT_EQ(after.status, 200);
  for (auto& q : crowd) EXPECT_EQ(q.get().body, after.body);

  // One after the other, in the order they arrived.
  std::vector<std::size_t> first_download;
  const auto arrivals = repo->arrivals();
  for (const auto& v : versions) {
    std::size_t at = arrivals.size();
    for (std::size_t i = 0; i < arrivals.size(); ++i)
      if (arrivals[i].path.find("_" + v + ".tar.gz") != std::string::npos) {
        at = i;
        break;
      }
    ASSERT_LT(at, arrivals.size()) << "no download of " << v;
    first_download.push_back(at);
  }
  for (std::size_t k = 1; k < first_download.size(); ++k)
    EXPECT_LT(first_download[k - 1], first_download[k]) << versions[k - 1] << " and " << versions[k];
}

// A start holds the configuration store for the whole request; the logs and the uninstall of another
// component need no store and answer while it runs.
TEST_F(OrvikBusConcurrency, StartOfOneComponentDoesNotDelayLogsOrUninstallOfAnother) {
  auto silent = std::make_unique<SilentListener>();
  ports.postgres = silent->port();
  start(stack_public_toml(ports));
  // PostgreSQL's programs present and a cluster configured: the start's status check logs in at the
  // silent port and waits there until the test closes it.
  const std::string script = "exit 0\n";
  for (const char* program : {"initdb", "psql"}) write_script(bus->root() / "assets/postgresql/bin" / program, script);
  write_text(bus->root() / "runtime/postgresql/db/postgresql.conf", "\n");

  auto start_postgres = send("/start", named("postgres"));
  ASSERT_TRUE(logged("received start request for Json(StartAPIResquestBody { name: \"postgres\""));

  Answer logs = bus->post("/logs", named("redis"), 60s);
  EXPECT_EQ(logs.status, 500);
  EXPECT_EQ(error_text(logs.body), "redis: manager: logs: service not started or log files got deleted.");
  EXPECT_NE(bus->post("/uninstall", named("redis"), 60s).status, 0);
  EXPECT_NE(bus->post("/logs", named("orvik-web-app"), 60s).status, 0);
  EXPECT_EQ(bus->get("/alive").body, "Orvik Technologies");
  EXPECT_TRUE(pending(start_postgres)) << "the start ended before the others were asked";

  silent.reset();  // the login fails at once now
  EXPECT_NE(start_postgres.get().status, 0);
}

TEST_F(OrvikBusConcurrency, IdleConnectionsDoNotDelayAStatusRequest) {
  start();
  std::vector<std::unique_ptr<orvik::wire::Conn>> idle;
  for (int k = 0; k < 500; ++k) {
    idle.push_back(std::make_unique<orvik::wire::Conn>(bus->port()));
    ASSERT_TRUE(idle.back()->ok()) << k;
  }
  EXPECT_EQ(bus->post("/status", named("redis"), 60s).body, "uninitialized");
  EXPECT_EQ(bus->get("/alive").body, "Orvik Technologies");
  // Answered while every idle connection was still open: none had to go first.
  int closed = 0;
  for (auto& c : idle) closed += c->closed_now() ? 1 : 0;
  EXPECT_EQ(closed, 0);
}

// A stop lets the requests in flight finish, also those still queued for a lock, takes no new connection
// meanwhile, and ends with status 0.
TEST_F(OrvikBusConcurrency, StopSignalWithQueuedRequestsAnswersThemAndEndsWithStatusZero) {
  start();
  auto held = hold_web_app();
  std::vector<std::future<Answer>> queued;
  queued.push_back(send("/logs", named("orvik-web-app")));
  ASSERT_TRUE(logged("received logs request for Json(LogAPIRequestBody { name: \"orvik-web-app\""));
  queued.push_back(send("/status", named("orvik-web-app")));
  ASSERT_TRUE(logged("received status query request for Json(StatusAPIResquestBody { name: \"orvik-web-app\""));
  queued.push_back(send("/uninstall", named("orvik-web-app")));
  ASSERT_TRUE(logged("received uninstall request for Json(UninstallAPIResquestBody { name: \"orvik-web-app\""));

  ASSERT_EQ(::kill(bus->pid(), SIGTERM), 0);
  bool refused = false;
  for (int k = 0; k < 600 && !refused; ++k) {
    refused = !port_accepts(bus->port());
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused) << "still accepting connections after the stop";
  int st = 0;
  EXPECT_EQ(::waitpid(bus->pid(), &st, WNOHANG), 0) << "ended with requests in flight";
  EXPECT_TRUE(pending(held));

  repo->release(kWebGate);
  EXPECT_EQ(held.get().status, 200);
  for (auto& q : queued) EXPECT_NE(q.get().status, 0);
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value()) << "did not end after its requests";
  EXPECT_EQ(*code, 0);
}

// A held operation that never ends cannot hold the process past the graceful-stop bound, and neither can
// the requests queued behind it.
TEST_F(OrvikBusConcurrency, StopSignalEndsAtTheBoundWhenARequestNeverFinishes) {
  start();
  auto held = hold_web_app();
  auto queued = send("/status", named("orvik-web-app"));
  ASSERT_TRUE(logged("received status query request for Json(StatusAPIResquestBody { name: \"orvik-web-app\""));

  ASSERT_EQ(::kill(bus->pid(), SIGTERM), 0);
  // The bound is 30 s; the gate stays shut.
  auto code = bus->stop_program(90s);
  ASSERT_TRUE(code.has_value()) << "still running well past the graceful-stop bound";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(held.get().status, 0);  // the process ended under it
  EXPECT_EQ(queued.get().status, 0);
  EXPECT_NE(bus->log_text().find("WARN - control API stopped with requests still running"), std::string::npos);
}

}  // namespace
