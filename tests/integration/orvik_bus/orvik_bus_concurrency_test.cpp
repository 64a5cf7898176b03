// Requests that wait, through the real orvik_bus: a request waiting for a component's lock, an idle
// connection or a held operation never delays /alive or the requests of other components, queued requests
// run in the order they first asked a lock, reads never hold a change back, and a stop refuses those that
// have not begun (reads never begin) and lets the others finish, their later steps included, but ends a
// download at once. Operations are held at a gate the test opens (a package download, a stand-in redis-cli,
// a core application that never answers, or one whose liveness answer waits), so every ordering below follows
// from the gate, not from how fast anything runs.
#include <signal.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/bus_program.h"
#include "integration/api/wire_cases.h"
#include "service/app_instances.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

const std::string kWebGate = "/orvik-web-app_1.0.0.tar.gz";
const std::string kCoreGate = "/orvik-core_1.0.0.tar.gz";
// Logged by every status check of PostgreSQL while it is not installed: the first check of a status "all".
const std::string kPostgresChecked = "Postgres might not work";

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
  // Waits until the program has logged `text` (a handler logs its request on entry, before any lock) at
  // least `times` times; false when it has not within a minute.
  bool logged(const std::string& text, std::size_t times = 1) {
    for (int k = 0; k < 1200; ++k) {
      if (occurrences(bus->log_text(), text) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The web application's reinstallation at version 1.0.0, held at its download: it holds the web
  // application's lock until the gate opens.
  std::future<Answer> hold_web_app() {
    repo->hold(kWebGate);
    auto held = send("/reinitialize", named("orvik-web-app", R"(,"version":"1.0.0")"));
    EXPECT_TRUE(repo->wait_for_arrival(kWebGate, 120s)) << "the web application's download never started";
    return held;
  }
  // A status check of Redis held at a gate the test opens (open_redis_gate): it holds Redis's lock from the
  // moment its client has started until then (or until the client's own limit ends it).
  std::future<Answer> hold_redis_check() {
    redis_hold_.emplace(root(), ports.redis, bus->base() / "redis_gate");
    auto held = send("/status", named("redis"));
    EXPECT_TRUE(redis_hold_->wait_held()) << "redis-cli never started";
    return held;
  }
  void open_redis_gate() { redis_hold_->open(); }
  // SIGTERM, then waits until the program no longer takes connections: its locks have closed by then.
  void signal_stop() {
    ASSERT_EQ(::kill(bus->pid(), SIGTERM), 0);
    bool refused = false;
    for (int k = 0; k < 600 && !refused; ++k) {
      refused = !port_accepts(bus->port());
      if (!refused) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused) << "still accepting connections after the stop";
  }
  // The core application installed and running, its liveness answers held at a gate the test opens
  // (open_alive_gate): a status check of it holds the core application's lock until then.
  void run_core_with_alive_gate() {
    start();
    ASSERT_EQ(post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0")")).status, 200);
    ASSERT_EQ(post("/start", named("orvik-core")).status, 200);
    write_text(core_dir() / "steer.json", R"({"alive":"gate"})");
  }
  fs::path core_dir() const { return root() / "assets" / "orvik-core"; }
  // Waits until `checks` liveness requests wait at the gate.
  bool held_at_gate(std::size_t checks) {
    return wait_until([&] { return occurrences(read_text(core_dir() / "alive.held"), "held") >= checks; }, 60s);
  }
  void open_alive_gate() { write_text(core_dir() / "alive.gate", ""); }
  // A value of the core application's section in the live configuration ("" when it has none).
  std::string core_value(const std::string& key) const {
    try {
      const toml::table live = toml::parse_file((bus->root() / "runtime" / "public.toml").string());
      return live["orvik_core"][key].value_or(std::string());
    } catch (const toml::parse_error&) {
      return "";
    }
  }
  // The core application's package of `version` in the repository: version 1.0.0's files and a file named
  // after the version, by which its installation is told from 1.0.0's.
  void add_core_version(const std::string& version) {
    const fs::path dir = bus->base() / "packages" / "windows" / "orvik-core";
    const fs::path stage = bus->base() / ("core_stage_" + version);
    fs::create_directories(stage);
    const fs::path first = dir / "orvik-core_1.0.0.tar.gz";
    ASSERT_EQ(run_program({"tar", "-C", stage.string(), "-xzf", first.string()}).status, 0);
    write_text(stage / ("release-" + version), version + "\n");
    const fs::path archive = dir / ("orvik-core_" + version + ".tar.gz");
    ASSERT_EQ(run_program({"tar", "-C", stage.string(), "-czf", archive.string(), "."}).status, 0);
    add_checksum(archive);
  }

  std::optional<HeldRedisCheck> redis_hold_;  // ends before `bus` takes the platform directory away
};

bool pending(std::future<Answer>& f) { return f.wait_for(0s) == std::future_status::timeout; }

// The core application's state in a status "all" answer ("" when it has none).
std::string core_state(const Answer& all) {
  const std::string label = "core: ";
  const std::size_t at = all.body.find(label);
  if (at == std::string::npos) return "";
  const std::size_t from = at + label.size();
  return all.body.substr(from, all.body.find(',', from) - from);
}

const std::string kWebStatusLine =
    "received status query request for Json(StatusAPIResquestBody { name: \"orvik-web-app\" })";

// The place of each version's first download among the repository's arrivals (arrivals.size(): none).
std::vector<std::size_t> first_downloads(const std::vector<RepoServer::Arrival>& arrivals,
                                         const std::vector<std::string>& versions) {
  std::vector<std::size_t> at;
  for (const auto& v : versions) {
    std::size_t i = 0;
    while (i < arrivals.size() && arrivals[i].path.find("_" + v + ".tar.gz") == std::string::npos) ++i;
    at.push_back(i);
  }
  return at;
}

// Each version was downloaded, the first download of each after that of the one before.
void expect_downloaded_in_order(const std::vector<RepoServer::Arrival>& arrivals,
                                const std::vector<std::string>& versions) {
  const auto first = first_downloads(arrivals, versions);
  for (std::size_t k = 0; k < versions.size(); ++k) ASSERT_LT(first[k], arrivals.size()) << "no download of " << versions[k];
  for (std::size_t k = 1; k < first.size(); ++k)
    EXPECT_LT(first[k - 1], first[k]) << versions[k - 1] << " and " << versions[k];
}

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
  ASSERT_TRUE(logged(kWebStatusLine, crowd.size())) << "not every queued request reached its handler";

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
  expect_downloaded_in_order(repo->arrivals(), versions);
}

// Clients that send a request and go away while it waits for a busy component: each request is dropped
// before it runs (and logged), so once the component is free the next request is served at once instead of
// after all of theirs. Sent in rounds that each stay below the queue's bound, so that every one queues.
TEST_F(OrvikBusConcurrency, RequestsWhoseClientsWentAwayAreDroppedBeforeTheyRun) {
  start();
  auto held = hold_web_app();
  constexpr int kRounds = 8;
  constexpr int kPerRound = 250;
  static_assert(kPerRound < orvik::service::kMaxWaiters);
  // Every tenth a reinstallation of a version of its own: had it run, the repository would have seen it.
  std::vector<std::string> versions;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<orvik::wire::Conn>> clients;
    for (int k = 0; k < kPerRound; ++k) {
      std::string body = named("orvik-web-app");
      std::string route = "/status";
      if (k % 10 == 0) {
        versions.push_back("9." + std::to_string(round) + "." + std::to_string(k));
        route = "/reinitialize";
        body = named("orvik-web-app", R"(,"version":")" + versions.back() + R"(")");
      }
      clients.push_back(std::make_unique<orvik::wire::Conn>(bus->port()));
      ASSERT_TRUE(clients.back()->ok()) << round << " " << k;
      clients.back()->send(orvik::wire::json_post(route, body, bus->port()));
    }
    clients.clear();
    // Waiting for the component, or for the configuration store among themselves.
    ASSERT_TRUE(logged("dropped: its client went away while it waited for ",
                       static_cast<std::size_t>((round + 1) * kPerRound)))
        << "round " << round << ": not every abandoned request was dropped";
    EXPECT_EQ(bus->get("/alive").body, "Orvik Technologies");
  }
  const std::string log = bus->log_text();
  EXPECT_EQ(occurrences(log, "POST /status dropped: its client went away while it waited for "),
            static_cast<std::size_t>(kRounds * kPerRound) - versions.size());
  EXPECT_EQ(occurrences(log, "POST /reinitialize dropped: its client went away while it waited for "),
            versions.size());
  EXPECT_GT(occurrences(log, "dropped: its client went away while it waited for orvik-web-app"), 0u);
  EXPECT_TRUE(pending(held));

  repo->release(kWebGate);
  EXPECT_EQ(held.get().status, 200);
  const Answer next = bus->post("/status", named("orvik-web-app"), 60s);
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body, "");
  const auto arrivals = repo->arrivals();
  for (std::size_t at : first_downloads(arrivals, versions)) EXPECT_EQ(at, arrivals.size()) << arrivals[at].path;
}

// The queue for one lock is bounded: requests beyond it are refused at once with 503 and a clear text, while
// those queued earlier keep their places and run in order once the component is free.
TEST_F(OrvikBusConcurrency, RequestsBeyondTheQueueBoundAreRefusedAndTheQueuedOnesRunInOrder) {
  start();
  auto held = hold_web_app();
  std::vector<std::string> versions;
  std::vector<std::future<Answer>> queued;
  for (int k = 1; k <= 4; ++k) {
    versions.push_back("9.0." + std::to_string(k));
    queued.push_back(send("/reinitialize", named("orvik-web-app", R"(,"version":")" + versions.back() + R"(")")));
    ASSERT_TRUE(logged("version: Some(\"" + versions.back() + "\")")) << versions.back();
  }
  constexpr std::size_t kBeyond = 8;
  const std::size_t crowd_size = orvik::service::kMaxWaiters - versions.size() + kBeyond;
  std::vector<std::unique_ptr<orvik::wire::Conn>> crowd;
  for (std::size_t k = 0; k < crowd_size; ++k) {
    crowd.push_back(std::make_unique<orvik::wire::Conn>(bus->port()));
    ASSERT_TRUE(crowd.back()->ok()) << k;
    crowd.back()->send(orvik::wire::json_post("/status", named("orvik-web-app"), bus->port()));
  }
  // The refused are answered while the component is still busy. Most are refused at the component's queue;
  // the crowd also queues for the configuration store among itself, which can take a place of them there.
  std::vector<orvik::wire::RawResponse> answers(crowd_size);
  std::size_t refused = 0;
  for (int sweep = 0; sweep < 120 && refused < kBeyond; ++sweep) {
    for (std::size_t k = 0; k < crowd_size; ++k) {
      if (answers[k].status != 0) continue;
      answers[k] = crowd[k]->read(2ms);
      if (answers[k].status != 0) ++refused;
    }
  }
  ASSERT_EQ(refused, kBeyond);
  for (const auto& a : answers) {
    if (a.status == 0) continue;
    EXPECT_EQ(a.status, 503);
    const std::string text = error_text(a.body);
    EXPECT_TRUE(text == "too many requests waiting for orvik-web-app; try again later" ||
                text == "too many requests waiting for the configuration; try again later")
        << a.body;
    EXPECT_EQ(a.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(bus->get("/alive").body, "Orvik Technologies");
  EXPECT_TRUE(pending(held));

  repo->release(kWebGate);
  EXPECT_EQ(held.get().status, 200);
  for (auto& q : queued) EXPECT_EQ(q.get().status, 500);  // no such version in the repository
  for (std::size_t k = 0; k < crowd_size; ++k) {
    if (answers[k].status != 0) continue;
    EXPECT_EQ(crowd[k]->read(300s).status, 200) << k;
  }
  expect_downloaded_in_order(repo->arrivals(), versions);
}

// A request waiting for a busy component, more sent behind it than the connection buffers, then the
// client's leaving: the waiting request is dropped and none of the others starts.
TEST_F(OrvikBusConcurrency, AWaitingRequestWithAFloodBehindItIsDroppedWhenItsClientLeaves) {
  start();
  auto held = hold_web_app();
  const std::string modify = named("redis", R"(,"field":"port","value":"1")");
  std::string flood = orvik::wire::json_post("/status", named("orvik-web-app"), bus->port());
  for (int k = 0; k < 8; ++k)
    flood += orvik::wire::request("POST", "/modify",
                                  "Host: localhost\r\nX-Pad: " + std::string(4000, 'a') +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(modify.size()) + "\r\n",
                                  modify);
  orvik::wire::Conn client(bus->port());
  ASSERT_TRUE(client.send(flood));
  client.shutdown_send();
  EXPECT_TRUE(logged("POST /status dropped: its client went away while it waited for orvik-web-app"));
  EXPECT_TRUE(client.closed_by_peer(60s));
  EXPECT_EQ(bus->log_text().find("received modify request"), std::string::npos);
  EXPECT_TRUE(pending(held));
  repo->release(kWebGate);
  EXPECT_EQ(held.get().status, 200);
}

// With a component's queue full, a request for it is refused at once, before it waits for anything else:
// every route that would read the store first still answers 503 for the component while a start of it waits
// behind its held reinstallation.
TEST_F(OrvikBusConcurrency, AFullQueueRefusesBeforeTheStoreIsAwaited) {
  start();
  auto held = hold_web_app();
  // Reads the store, then queues for the web application.
  auto start_web_app = send("/start", named("orvik-web-app"));
  ASSERT_TRUE(logged("received start request for Json(StartAPIResquestBody { name: \"orvik-web-app\""));
  std::vector<std::unique_ptr<orvik::wire::Conn>> queue;
  for (std::size_t k = 1; k < orvik::service::kMaxWaiters; ++k) {
    queue.push_back(std::make_unique<orvik::wire::Conn>(bus->port()));
    ASSERT_TRUE(queue.back()->send(orvik::wire::json_post("/logs", named("orvik-web-app"), bus->port()))) << k;
  }
  ASSERT_TRUE(logged("received logs request for Json(LogAPIRequestBody { name: \"orvik-web-app\"",
                     orvik::service::kMaxWaiters - 1));

  const std::vector<std::pair<std::string, std::string>> refused{
      {"/status", named("orvik-web-app")},
      {"/stop", named("orvik-web-app")},
      {"/start", named("orvik-web-app")},
      {"/reconfigure", named("orvik-web-app")},
      {"/reinitialize", named("orvik-web-app", R"(,"version":"1.0.0")")},
      {"/uninstall", named("orvik-web-app")},
      {"/logs", named("orvik-web-app")},
  };
  for (const auto& [route, body] : refused) {
    SCOPED_TRACE(route);
    const Answer a = bus->post(route, body, 30s);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(error_text(a.body), "too many requests waiting for orvik-web-app; try again later");
  }
  // Other components are served meanwhile.
  EXPECT_EQ(bus->post("/logs", named("redis"), 30s).status, 500);
  EXPECT_TRUE(pending(held));
  EXPECT_TRUE(pending(start_web_app));

  queue.clear();  // their requests are dropped
  repo->release(kWebGate);
  EXPECT_EQ(held.get().status, 200);
  EXPECT_NE(start_web_app.get().status, 0);
}

// A start waiting for its component's check holds nothing another component needs: the logs and the
// uninstall of another answer while it runs.
TEST_F(OrvikBusConcurrency, StartOfOneComponentDoesNotDelayLogsOrUninstallOfAnother) {
  start();
  // The start's status check of Redis waits at the gate until the test opens it.
  HeldRedisCheck held(root(), ports.redis, bus->base() / "redis_gate");
  auto start_redis = send("/start", named("redis"));
  ASSERT_TRUE(logged("received start request for Json(StartAPIResquestBody { name: \"redis\""));
  ASSERT_TRUE(held.wait_held()) << "the start's check never ran redis-cli";

  Answer logs = bus->post("/logs", named("mosquitto"), 60s);
  EXPECT_EQ(logs.status, 500);
  EXPECT_EQ(error_text(logs.body), "mosquitto: manager: logs: service not started or log files got deleted.");
  EXPECT_NE(bus->post("/uninstall", named("mosquitto"), 60s).status, 0);
  EXPECT_NE(bus->post("/logs", named("orvik-web-app"), 60s).status, 0);
  EXPECT_EQ(bus->get("/alive").body, "Orvik Technologies");
  EXPECT_TRUE(pending(start_redis)) << "the start ended before the others were asked";

  held.open();
  EXPECT_NE(start_redis.get().status, 0);
}

// No request holds the configuration store while it waits: with PostgreSQL's reinstallation held at its
// package's download, and a start, a reconfigure and a status of PostgreSQL waiting behind it, the status of
// every other component and a change of the configuration answer at once (within their own checks). The
// requests on PostgreSQL keep their order: the status that came last reads what the start left.
TEST_F(OrvikBusConcurrency, OtherComponentsAnswerWhileOneDownloadsAndItsStartWaits) {
  start();
  const std::string gate = "/postgresql-14.10-postgis-3.4.2.tar.gz";
  repo->hold(gate);
  auto reinstalled = send("/reinitialize", named("postgres"));
  ASSERT_TRUE(repo->wait_for_arrival(gate, 120s)) << "PostgreSQL's download never started";
  auto started = send("/start", named("postgres"));
  ASSERT_TRUE(logged("received start request for Json(StartAPIResquestBody { name: \"postgres\""));
  auto reconfigured = send("/reconfigure", named("postgres"));
  ASSERT_TRUE(logged("received reconfigure request for Json(ReconfigureAPIRequestBody { name: \"postgres\""));
  auto read_last = send("/status", named("postgres"));
  ASSERT_TRUE(logged("received status query request for Json(StatusAPIResquestBody { name: \"postgres\" })"));

  // Each bounded only so that a wait behind the held download fails here instead of hanging: the gate stays
  // shut until all have answered.
  for (const char* name : {"redis", "mosquitto", "orvik-core", "orvik-web-app"}) {
    SCOPED_TRACE(name);
    const Answer a = bus->post("/status", named(name), 60s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "uninitialized");
  }
  EXPECT_EQ(bus->post("/modify", modify_body("redis", "password", "rd-rotated"), 60s).status, 200);
  EXPECT_TRUE(pending(reinstalled));
  EXPECT_TRUE(pending(started));
  EXPECT_TRUE(pending(reconfigured));
  EXPECT_TRUE(pending(read_last));

  repo->release(gate);
  const Answer reinstall_answer = reinstalled.get();
  EXPECT_EQ(reinstall_answer.status, 200) << reinstall_answer.body;
  const Answer start_answer = started.get();
  EXPECT_EQ(start_answer.status, 200) << start_answer.body;
  const Answer reconfigure_answer = reconfigured.get();
  EXPECT_EQ(reconfigure_answer.status, 200) << reconfigure_answer.body;
  EXPECT_EQ(read_last.get().body, "running");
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

// A stop lets the request in flight finish, refuses those still queued for a lock at once (none of them
// begins), takes no new connection meanwhile, and ends with status 0.
TEST_F(OrvikBusConcurrency, StopSignalWithQueuedRequestsAnswersThemAndEndsWithStatusZero) {
  start();
  auto held = hold_redis_check();
  std::vector<std::future<Answer>> queued;
  queued.push_back(send("/logs", named("redis")));
  ASSERT_TRUE(logged("received logs request for Json(LogAPIRequestBody { name: \"redis\""));
  queued.push_back(send("/status", named("redis")));
  ASSERT_TRUE(logged("received status query request for Json(StatusAPIResquestBody { name: \"redis\"", 2));
  queued.push_back(send("/uninstall", named("redis")));
  ASSERT_TRUE(logged("received uninstall request for Json(UninstallAPIResquestBody { name: \"redis\""));

  signal_stop();
  int st = 0;
  EXPECT_EQ(::waitpid(bus->pid(), &st, WNOHANG), 0) << "ended with requests in flight";
  EXPECT_TRUE(pending(held));

  // Refused while the held one still runs.
  for (auto& q : queued) {
    const Answer a = q.get();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(error_text(a.body), "the service is stopping");
  }
  EXPECT_TRUE(pending(held));
  open_redis_gate();
  EXPECT_EQ(held.get().status, 200);
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value()) << "did not end after its requests";
  EXPECT_EQ(*code, 0);
}

// A held operation that never ends cannot hold the process past the graceful-stop bound, and neither can
// the requests queued behind it. The core application's start waits for an application that never listens
// (25 checks, 5 s apart), far past the bound.
TEST_F(OrvikBusConcurrency, StopSignalEndsAtTheBoundWhenARequestNeverFinishes) {
  start();
  ASSERT_EQ(post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0")")).status, 200);
  const fs::path app = root() / "assets" / "orvik-core";
  write_text(app / "steer.json", R"({"no_listen": true})");
  auto held = send("/start", named("orvik-core"));
  const auto launched = [&] {
    for (const auto& e : fs::directory_iterator(app))
      if (e.path().filename().string().rfind("record-", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(launched, 120s)) << "the core application never started";
  auto queued = send("/status", named("orvik-core"));
  ASSERT_TRUE(logged("received status query request for Json(StatusAPIResquestBody { name: \"orvik-core\""));

  ASSERT_EQ(::kill(bus->pid(), SIGTERM), 0);
  // The bound is 8 s, inside the service layer's 10 s of grace.
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value()) << "still running well past the graceful-stop bound";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(held.get().status, 0);  // the process ended under it
  EXPECT_EQ(queued.get().status, 503);
  EXPECT_NE(bus->log_text().find("WARN - control API stopped with requests still running"), std::string::npos);
}

// A stop with hundreds of status requests waiting for a running Redis: the one whose check runs finishes,
// every waiting one is answered 503 at once (while that check is still held) and none of them starts a
// redis-cli after the signal, and the service ends within the service layer's grace. The real redis-cli is
// run through a stand-in that records each start and waits at a gate the test opens.
TEST_F(OrvikBusConcurrency, StopSignalStartsNoWaitingRequestAndEndsWithinItsBound) {
  start();
  ASSERT_EQ(post("/reinitialize", named("redis")).status, 200);
  ASSERT_EQ(post("/start", named("redis")).status, 200);
  ASSERT_EQ(status("redis"), "running");

  const fs::path record_dir = account_writable_dir(bus->base() / "probes");
  const fs::path starts = record_dir / "starts", gate = record_dir / "gate";
  write_text(starts, "");
  fs::permissions(starts, fs::perms(0666));
  int stand_ins = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bus->root() / "assets" / "redis")) {
    if (entry.path().filename() != "redis-cli") continue;
    const fs::path real = entry.path().string() + ".real";
    fs::rename(entry.path(), real);
    write_text(entry.path(),
               "#!/bin/sh\necho start >>'" + starts.string() + "'\nwhile [ ! -e '" + gate.string() +
                   "' ]; do sleep 0.05; done\nexec '" + real.string() + "' \"$@\"\n",
               fs::perms(0755));
    ++stand_ins;
  }
  ASSERT_GT(stand_ins, 0);

  constexpr std::size_t kWaiting = 600;
  std::vector<std::unique_ptr<orvik::wire::Conn>> clients;
  for (std::size_t k = 0; k < kWaiting; ++k) {
    clients.push_back(std::make_unique<orvik::wire::Conn>(bus->port()));
    ASSERT_TRUE(clients.back()->ok()) << k;
    ASSERT_TRUE(clients.back()->send(orvik::wire::json_post("/status", named("redis"), bus->port()))) << k;
  }
  const std::string received = "received status query request for Json(StatusAPIResquestBody { name: \"redis\" })";
  ASSERT_TRUE(logged(received, kWaiting + 1));
  // One check holds the lock at the gate; the rest wait behind it or were refused for the full queue.
  ASSERT_TRUE(wait_until([&] { return occurrences(read_text(starts), "start") >= 1; }));
  std::ofstream(starts, std::ios::app) << "signal\n";  // appended: the stand-ins keep writing to the same file

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(bus->pid(), SIGTERM), 0);
  // Every client but the held one is answered while the gate is still shut.
  std::size_t refused = 0, stopping = 0, answered = 0;
  std::vector<bool> done(kWaiting, false);
  const auto give_up = signalled + 60s;
  while (answered + 1 < kWaiting && std::chrono::steady_clock::now() < give_up) {
    for (std::size_t k = 0; k < kWaiting; ++k) {
      if (done[k] || clients[k]->peek_status(2ms) == 0) continue;
      const auto r = clients[k]->read(10s);
      done[k] = true;
      ++answered;
      EXPECT_EQ(r.status, 503) << r.body;
      refused += r.status == 503 ? 1 : 0;
      stopping += error_text(r.body) == "the service is stopping" ? 1 : 0;
    }
  }
  EXPECT_EQ(answered, kWaiting - 1) << "clients left waiting after the stop began";
  EXPECT_EQ(refused, answered);
  EXPECT_GT(stopping, 0u);

  write_text(gate, "");
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  const std::string record = read_text(starts);
  EXPECT_EQ(record.substr(record.find("signal\n") + 7), "") << "redis-cli started after the signal";
  // The held check's client: its answer, or its connection closed.
  for (std::size_t k = 0; k < kWaiting; ++k) {
    if (!done[k]) {
      EXPECT_NE(clients[k]->read(10s).status, 503);
    }
  }
}

// Reads never hold a change back: with status requests "all" waiting for the core application behind a held
// check, a stop of it waits for those that came before it, and those that came after it (their first check
// done, so that they came back for their next lock) wait for the stop and read what it left.
TEST_F(OrvikBusConcurrency, AStopWaitsOnlyForTheReadsThatCameBeforeIt) {
  run_core_with_alive_gate();
  const std::string all = named("all");
  const std::size_t checked = occurrences(bus->log_text(), kPostgresChecked);
  auto held = send("/status", all);
  ASSERT_TRUE(held_at_gate(1));
  constexpr std::size_t kEach = 3;
  std::vector<std::future<Answer>> before, after;
  for (std::size_t k = 0; k < kEach; ++k) before.push_back(send("/status", all));
  ASSERT_TRUE(logged(kPostgresChecked, checked + 1 + kEach));
  auto stopped = send("/stop", named("orvik-core"));
  ASSERT_TRUE(logged("received stop request for Json(StartAPIResquestBody { name: \"orvik-core\""));
  for (std::size_t k = 0; k < kEach; ++k) after.push_back(send("/status", all));
  ASSERT_TRUE(logged(kPostgresChecked, checked + 1 + 2 * kEach));
  EXPECT_TRUE(pending(stopped));

  open_alive_gate();
  EXPECT_EQ(stopped.get().status, 200);
  EXPECT_EQ(core_state(held.get()), "running");
  for (auto& b : before) EXPECT_EQ(core_state(b.get()), "running");
  for (auto& a : after) EXPECT_EQ(core_state(a.get()), "stopped") << "a read that came after the stop went first";
}

// A stop with status requests "all" waiting behind a held check of the core application: each has checked
// PostgreSQL already, yet as reads none has begun, so every one is refused at once while the check is still
// held, and the service ends once the held one has its answer.
TEST_F(OrvikBusConcurrency, StopSignalRefusesTheWaitingReadsAtOnceWhateverTheyChecked) {
  run_core_with_alive_gate();
  const std::size_t checked = occurrences(bus->log_text(), kPostgresChecked);
  auto held = send("/status", named("all"));
  ASSERT_TRUE(held_at_gate(1));
  constexpr std::size_t kWaiting = 20;
  std::vector<std::future<Answer>> waiting;
  for (std::size_t k = 0; k < kWaiting; ++k) waiting.push_back(send("/status", named("all")));
  ASSERT_TRUE(logged(kPostgresChecked, checked + 1 + kWaiting));

  signal_stop();
  for (auto& w : waiting) {
    const Answer a = w.get();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(error_text(a.body), "the service is stopping");
  }
  EXPECT_TRUE(pending(held));
  open_alive_gate();
  // Its check done, it is refused at the next component's lock.
  const Answer last = held.get();
  EXPECT_EQ(last.status, 503) << last.body;
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value()) << "did not end after its requests";
  EXPECT_EQ(*code, 0);
}

// A stop while a modify of the core application waits behind its reinstallation, held at its download: both
// have begun (the reinstallation holds the manager, the modify has written the store). The stop ends the
// download, so the reinstallation answers 503 with nothing changed; the modify then takes the manager after
// the stop and answers what it did: the live configuration holds the modified value, the version stays.
TEST_F(OrvikBusConcurrency, AStopLetsTheRequestsThatHaveBegunFinishAndAnswerWhatTheyDid) {
  start();
  // Node.js and the application in place first; the package itself is downloaded again below.
  ASSERT_EQ(post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0")")).status, 200);
  ASSERT_EQ(post("/clean", "").status, 200);
  repo->reset_counts();  // that download has arrived already
  repo->hold(kCoreGate);
  auto reinstalled = send("/reinitialize", named("orvik-core", R"(,"version":"1.0.0","force":true)"));
  ASSERT_TRUE(repo->wait_for_arrival(kCoreGate, 120s)) << "the core application's download never started";
  auto modified = send("/modify", modify_body("orvik-core", "server_name", "stop-case.example"));
  // Written to the store: the modify now waits for the manager.
  ASSERT_TRUE(wait_until([&] { return core_value("server_name") == "stop-case.example"; }, 120s));

  signal_stop();
  const Answer modify_answer = modified.get();
  const Answer reinstall_answer = reinstalled.get();
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value()) << "did not end after its requests";
  EXPECT_EQ(*code, 0);

  EXPECT_EQ(modify_answer.status, 200) << modify_answer.body;
  EXPECT_EQ(core_value("server_name"), "stop-case.example");
  EXPECT_EQ(reinstall_answer.status, 503) << reinstall_answer.body;
  EXPECT_EQ(error_text(reinstall_answer.body), "the service is stopping");
  EXPECT_EQ(core_value("version"), "1.0.0");
  EXPECT_TRUE(fs::is_regular_file(root() / "assets" / "orvik-core" / "main.js"));
}

// A stop while the core application's reinstallation at another version downloads its package: the download
// ends at once, the request answers 503 with nothing changed (the files and the version recorded are the old
// ones), and the service ends without waiting for its bound.
TEST_F(OrvikBusConcurrency, AStopDuringAReinstallationsDownloadAnswers503WithNothingChanged) {
  start();
  add_core_version("1.0.2");
  ASSERT_EQ(post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0")")).status, 200);
  ASSERT_EQ(core_value("version"), "1.0.0");
  const std::string gate = "/orvik-core_1.0.2.tar.gz";
  repo->hold(gate);
  auto reinstalled = send("/reinitialize", named("orvik-core", R"(,"version":"1.0.2","force":true)"));
  ASSERT_TRUE(repo->wait_for_arrival(gate, 120s)) << "the core application's download never started";

  ASSERT_EQ(::kill(bus->pid(), SIGTERM), 0);
  const Answer answer = reinstalled.get();  // the gate stays shut
  auto code = bus->stop_program(60s);
  ASSERT_TRUE(code.has_value()) << "did not end after its request";
  EXPECT_EQ(*code, 0);

  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(error_text(answer.body), "the service is stopping");
  EXPECT_EQ(bus->log_text().find("control API stopped with requests still running"), std::string::npos)
      << "the stop waited for its bound";
  EXPECT_FALSE(fs::exists(root() / "assets" / "orvik-core" / "release-1.0.2"));
  EXPECT_TRUE(fs::is_regular_file(root() / "assets" / "orvik-core" / "main.js"));
  EXPECT_EQ(core_value("version"), "1.0.0");
  ASSERT_TRUE(bus->start());
  EXPECT_EQ(status("orvik-core"), "stopped");
}

}  // namespace
