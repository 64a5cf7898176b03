// The station poller against a stand-in station on 127.0.0.1, carrying out actions through the real control
// API of a running orvik_bus.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixtures/bus_program.h"
#include "support/certificates.h"
#include "support/env.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "logging/log.h"
#include "stand_in_station.h"
#include "station/identity.h"
#include "station/poller.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvik::log::Level;
using orvik::station::PollerOptions;
using orvik::station::StationPoller;
using namespace orvik::testing;
using Clock = std::chrono::steady_clock;
using Reply = StandInStation::Reply;

namespace {


// Hands the poller its ticks one by one, so a test knows exactly which polls have happened.
class TickGate {
 public:
  bool wait(Clock::time_point due, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    dues_.push_back(due);
    ++entered_;
    cv_.notify_all();
    while (allowed_ == 0 && !closed_ && !stop.load()) cv_.wait_for(lock, 20ms);
    if (closed_ || stop.load()) return false;
    --allowed_;
    return true;
  }
  // Lets k ticks run and returns once they have all finished (the poller waits for the next one).
  bool run_ticks(int k) {
    std::unique_lock<std::mutex> lock(mu_);
    allowed_ += k;
    released_ += k;
    cv_.notify_all();
    return cv_.wait_for(lock, 120s, [&] { return entered_ >= released_ + 1 || closed_; }) && !closed_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::vector<Clock::time_point> dues() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dues_;
  }
  PollerOptions options() {
    PollerOptions o;
    o.wait_until = [this](Clock::time_point due, const std::atomic<bool>& stop) { return wait(due, stop); };
    return o;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0, released_ = 0, entered_ = 0;
  bool closed_ = false;
  std::vector<Clock::time_point> dues_;
};

// The address with a user name and password ("http://<user>:<password>@host..."), as curl sends them: Basic
// authorization of "station-user:url-Pw-3c9d21". Logs show the address with both masked.
const std::string kUrlUser = "station-user";
const std::string kUrlPassword = "url-Pw-3c9d21";
const std::string kUrlAuthorization = "Basic c3RhdGlvbi11c2VyOnVybC1Qdy0zYzlkMjE=";
std::string with_login(const std::string& url, const std::string& login = kUrlUser + ":" + kUrlPassword) {
  const auto scheme = url.find("://");
  return url.substr(0, scheme + 3) + login + "@" + url.substr(scheme + 3);
}
std::string masked_login(const std::string& url) { return with_login(url, "********"); }

json poll_body(const orvik::station::StationIdentity& id) { return json{{"uuid", id.uuid}, {"name", id.name}}; }

json result_body(const orvik::station::StationIdentity& id, const std::string& action_id, bool ok,
                 const std::string& output) {
  return json{{"uuid", id.uuid},
              {"name", id.name},
              {"result", {{"action_id", action_id}, {"ok", ok}, {"output", output}}}};
}

class StationPollerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.close();
    poller_.reset();
    bus_.kill_program();
  }

  // The poller of this test process, driven tick by tick through the gate.
  StationPoller& start_poller(const std::string& url, std::uint16_t local_port, PollerOptions options) {
    poller_ = std::make_unique<StationPoller>(runtime_, url, local_port, std::move(options));
    EXPECT_TRUE(poller_->start());
    return *poller_;
  }
  StationPoller& start_poller(const std::string& url, std::uint16_t local_port = 1) {
    return start_poller(url, local_port, gate_.options());
  }

  orvik::station::StationIdentity identity_on_disk() {
    auto id = orvik::station::load_or_create_identity(runtime_);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : orvik::station::StationIdentity{};
  }

  // Starts the orvik_bus program on the test's root and waits until its control API answers; its port.
  std::uint16_t start_bus() { return bus_.start(60s) ? bus_.port() : 0; }

  static bool alive(std::uint16_t port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1s);
    auto r = c.Get("/alive");
    return r && r->status == 200;
  }

  void kill_program() { bus_.kill_program(); }

  // The built-in station address leads nowhere unless a test says otherwise.
  ScopedEnv no_station_{"ORVIK_REPORT_SERVER_URL", "http://127.0.0.1:" + std::to_string(free_port())};
  BusProgram bus_{ORVIK_BUS_PROGRAM, ""};
  fs::path root_ = bus_.root(), runtime_ = root_ / "runtime";
  TickGate gate_;
  std::unique_ptr<StationPoller> poller_;
};

TEST_F(StationPollerTest, FirstPollCarriesTheIdentityAndNothingRunsWithoutAnAction) {
  StandInStation station;
  station.script({{200, "{}"}, {200, R"({"action":null})"}, {200, R"({"other":1})"}});
  orvik::log::Capture capture;
  start_poller(station.url());
  ASSERT_TRUE(gate_.run_ticks(3));

  auto id = identity_on_disk();
  auto requests = station.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/station");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"uuid":")" + id.uuid + R"(","name":")" + id.name + R"("})");
  }
  EXPECT_TRUE(capture.contains(Level::Info, "station poller started url=" + station.url() + " local_port=1"));
  EXPECT_TRUE(capture.contains(Level::Trace, "station poller: no pending action"));
  EXPECT_FALSE(capture.contains("executing action"));
}

TEST_F(StationPollerTest, ActionsRunThroughTheRealControlApiAndAreReportedAtOnce) {
  std::uint16_t port = start_bus();
  ASSERT_NE(port, 0);
  StandInStation station;
  start_poller(station.url(), port);
  auto id = identity_on_disk();

  struct Case {
    std::string command;
    json params;
    bool ok;
    std::string output;        // exact unless `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"  STATUS \n", json{{"name", "all"}}, true, kAllUninitialized},
      {"status", json{{"name", "redis"}, {"unknown_key", 1}}, true, "uninitialized"},
      {"status", nullptr, false, "local /status -> HTTP 403 Forbidden: "},
      {"stop", nullptr, false, "local /stop -> HTTP 403 Forbidden: "},
      {"start", json{{"name", "nothing"}}, false, "local /start -> HTTP 403 Forbidden: "},
      {"logs", json{{"name", "redis"}}, false, "local /logs -> HTTP 500 Internal Server Error: {\"error\":", true},
      {"clean", json{{"name", "ignored"}}, true, "ok"},
      {"Reboot ", json{{"name", "all"}}, false, "unknown command: reboot"},
      {"", nullptr, false, "unknown command: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.params.dump());
    std::string action_id = "act-" + std::to_string(++n);
    std::size_t before = station.requests().size();
    station.script({{200, action_answer(action_id, c.command, c.params)}});
    ASSERT_TRUE(gate_.run_ticks(1));
    auto requests = station.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].json, poll_body(id));
    const json& report = requests[before + 1].json;
    ASSERT_TRUE(report.contains("result")) << requests[before + 1].body;
    EXPECT_EQ(report["uuid"], id.uuid);
    EXPECT_EQ(report["name"], id.name);
    EXPECT_EQ(report["result"]["action_id"], action_id);
    EXPECT_EQ(report["result"]["ok"], c.ok);
    std::string output = report["result"]["output"].get<std::string>();
    if (c.prefix) {
      EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
    } else {
      EXPECT_EQ(output, c.output);
    }
  }
  // The next poll carries no result: every report was delivered.
  std::size_t before = station.requests().size();
  ASSERT_TRUE(gate_.run_ticks(1));
  EXPECT_EQ(station.requests().at(before).json, poll_body(id));
}

TEST_F(StationPollerTest, LocalRequestsCarryEachCommandsBody) {
  // A recording control API shows exactly what the poller sends.
  struct Seen {
    std::string path, body, content_type, host;
    bool has_content_type;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  httplib::Server api;
  api.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("Host"),
                    req.has_header("Content-Type")});
    if (req.path == "/logs") res.set_content("line one\nline two\n", "text/plain");
  });
  api.set_keep_alive_max_count(1);
  int api_port = api.bind_to_any_port("127.0.0.1");
  std::thread api_thread([&] { api.listen_after_bind(); });
  while (!api.is_running()) std::this_thread::sleep_for(1ms);
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop_api{api, api_thread};

  StandInStation station;
  start_poller(station.url(), static_cast<std::uint16_t>(api_port));

  struct Case {
    std::string command;
    json params;
    std::string path, body, output;
  };
  const std::vector<Case> cases = {
      {"stop", nullptr, "/stop", R"({"name":""})", "ok"},
      {"start", json{{"name", "redis"}}, "/start", R"({"name":"redis"})", "ok"},
      {"logs", json{{"name", "redis"}, {"lines", 2}}, "/logs", R"({"lines":2,"name":"redis"})",
       "line one\nline two\n"},
      {"modify", json{{"name", "redis"}, {"field", "port"}}, "/modify", R"({"field":"port","name":"redis","value":""})",
       "ok"},
      {"uninstall", json{{"name", nullptr}}, "/uninstall", R"({"name":null})", "ok"},
      {"reconfigure", json{{"name", "postgres"}, {"file_path", "/srv/x"}}, "/reconfigure",
       R"({"file_path":"/srv/x","name":"postgres"})", "ok"},
      {"reinitialize", json{{"name", "redis"}, {"version", "7.0.15"}}, "/reinitialize",
       R"({"force":false,"name":"redis","purge":false,"version":"7.0.15"})", "ok"},
      {"clean", json{{"name", "x"}}, "/clean", "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    station.script({{200, action_answer("a", c.command, c.params)}});
    ASSERT_TRUE(gate_.run_ticks(1));
    Seen last;
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_FALSE(seen.empty());
      last = seen.back();
      seen.clear();
    }
    EXPECT_EQ(last.path, c.path);
    EXPECT_EQ(last.body, c.body);
    EXPECT_EQ(last.host, "127.0.0.1:" + std::to_string(api_port));
    if (c.command == "clean") {
      EXPECT_FALSE(last.has_content_type) << last.content_type;
    } else {
      EXPECT_EQ(last.content_type, "application/json");
    }
    auto report = station.requests().back().json;
    EXPECT_EQ(report["result"]["ok"], true);
    EXPECT_EQ(report["result"]["output"], c.output);
  }
}

TEST_F(StationPollerTest, RenameChangesTheNameAndKeepsTheUuid) {
  StandInStation station;
  start_poller(station.url());
  auto before = identity_on_disk();

  struct Refused {
    json params;
    std::string output;
  };
  const std::vector<Refused> refused = {
      {nullptr, "rename requires params.name"},
      {json::array({"x"}), "rename requires params.name"},
      {json{{"other", "x"}}, "rename requires params.name"},
      {json{{"name", 5}}, "rename requires params.name"},
      {json{{"name", " \t "}}, "rename requires params.name"},
      {json{{"name", "two\nlines"}}, "station name must not contain control characters"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.params.dump());
    station.script({{200, action_answer("r", "rename", c.params)}});
    ASSERT_TRUE(gate_.run_ticks(1));
    auto report = station.requests().back().json;
    EXPECT_EQ(report, result_body(before, "r", false, c.output));
    EXPECT_EQ(identity_on_disk(), before);
  }

  orvik::log::Capture capture;
  station.script({{200, action_answer("r-ok", " RENAME", json{{"name", "  Plant 7 north  "}})}});
  ASSERT_TRUE(gate_.run_ticks(1));
  // This tick's report still carries the old name; the next poll the new one.
  EXPECT_EQ(station.requests().back().json, result_body(before, "r-ok", true, "renamed to Plant 7 north"));
  auto after = identity_on_disk();
  EXPECT_EQ(after.uuid, before.uuid);
  EXPECT_EQ(after.name, "Plant 7 north");
  EXPECT_EQ(poller_->identity(), after);
  EXPECT_TRUE(capture.contains(Level::Info, "station poller: executing action id=r-ok command=rename"));
  ASSERT_TRUE(gate_.run_ticks(1));
  EXPECT_EQ(station.requests().back().json, poll_body(after));
}

TEST_F(StationPollerTest, AFailedReportIsCarriedByLaterPollsUntilOneSucceeds) {
  StandInStation station;
  orvik::log::Capture capture;
  start_poller(station.url());
  auto id = identity_on_disk();
  const std::string secret = R"({"echo":"{credentials: pw-9f8e7d}"})";
  station.script({
      {200, action_answer("a-1", "nope")},  // poll: an action
      {500, secret},                        // its report fails
      {503, secret},                        // the next poll carries the result and fails too
      {200, "{}"},                          // the poll after it delivers the result
      {200, "{}"},                          // and then nothing is pending
  });
  ASSERT_TRUE(gate_.run_ticks(3));
  auto requests = station.requests();
  ASSERT_EQ(requests.size(), 4u);
  json carried = result_body(id, "a-1", false, "unknown command: nope");
  EXPECT_EQ(requests[0].json, poll_body(id));
  EXPECT_EQ(requests[1].json, carried);
  EXPECT_EQ(requests[2].json, carried);
  EXPECT_EQ(requests[3].json, carried);
  ASSERT_TRUE(gate_.run_ticks(1));
  EXPECT_EQ(station.requests().back().json, poll_body(id));

  EXPECT_TRUE(capture.contains(Level::Warn,
                               "station poller: immediate result report failed, will retry next poll: "
                               "HTTP 500 Internal Server Error: ********"));
  EXPECT_TRUE(capture.contains(Level::Warn, "station poller: poll failed: HTTP 503 Service Unavailable: ********"));
  EXPECT_EQ(capture.all_text().find("pw-9f8e7d"), std::string::npos);
}

TEST_F(StationPollerTest, AnActionInTheAnswerToAReportIsNotRun) {
  StandInStation station;
  orvik::log::Capture capture;
  start_poller(station.url());
  auto id = identity_on_disk();
  station.script({{200, action_answer("a-1", "nope")},
                  {200, action_answer("a-2", "rename", json{{"name", "hijacked"}})},
                  {200, "{}"}});
  ASSERT_TRUE(gate_.run_ticks(2));
  auto requests = station.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].json, poll_body(id));
  EXPECT_EQ(identity_on_disk(), id);
  EXPECT_FALSE(capture.contains("id=a-2"));
}

TEST_F(StationPollerTest, UndecodableAnswersAreLoggedAndNothingRuns) {
  StandInStation station;
  start_poller(station.url());
  auto id = identity_on_disk();
  struct Case {
    const char* what;
    std::string body;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"numeric id", R"({"action":{"id":7,"command":"rename","params":{"name":"x"}}})",
       "error decoding response body: invalid type: number, expected a string"},
      {"duplicate key", R"({"action":{"id":"a","command":"rename","command":"clean"}})",
       "error decoding response body: duplicate field `command`"},
      {"empty body", "", "error decoding response body: EOF while parsing a value at line 1 column 0"},
      {"garbage", "<html>pw-1234</html>", "error decoding response body: invalid JSON at line 1 column 1"},
      {"oversized", std::string(2 << 20, ' ') + "{}", "error decoding response body: the answer is longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvik::log::Capture capture;
    std::size_t before = station.requests().size();
    station.script({{200, c.body}});
    ASSERT_TRUE(gate_.run_ticks(1));
    auto requests = station.requests();
    ASSERT_EQ(requests.size(), before + 1);  // no action, no report
    EXPECT_EQ(requests.back().json, poll_body(id));
    EXPECT_TRUE(capture.contains("station poller: poll failed: " + c.logged)) << capture.all_text();
    EXPECT_EQ(capture.all_text().find("pw-1234"), std::string::npos);
    EXPECT_FALSE(capture.contains("executing action"));
  }
  EXPECT_EQ(identity_on_disk(), id);
}

TEST_F(StationPollerTest, RedirectsAreNotFollowed) {
  StandInStation station;
  orvik::log::Capture capture;
  start_poller(station.url());
  station.script({{302, "", station.url("/elsewhere")}, {307, "", station.url("/elsewhere")}});
  ASSERT_TRUE(gate_.run_ticks(2));
  auto requests = station.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.path, "/station");
  EXPECT_TRUE(capture.contains(Level::Warn, "station poller: poll failed: HTTP 302 Found: "));
  EXPECT_TRUE(capture.contains(Level::Warn, "station poller: poll failed: HTTP 307 Temporary Redirect: "));
}

TEST_F(StationPollerTest, StationAddressRules) {
  StandInStation station;
  ::setenv("ORVIK_REPORT_SERVER_URL", station.url("").c_str(), 1);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port()) + "/station";
  struct Case {
    std::string configured;
    std::string used;
    std::string refusal;  // logged at every tick when the address is refused
    std::string authorization = "";
  };
  const std::vector<Case> cases = {
      {station.url(), station.url(), ""},
      {"  " + station.url() + "\t", station.url(), ""},
      {"", station.url("/station"), ""},
      {" \n ", station.url("/station"), ""},
      {"http://example.com/station", "http://example.com/station",
       "station_url: plain http is accepted only for loopback hosts; use https"},
      {"ftp://127.0.0.1/station", "ftp://127.0.0.1/station", "station_url: the address must begin with https://"},
      // Used as given: the station takes the login; the logs show it masked.
      {with_login(station.url()), with_login(station.url()), "", kUrlAuthorization},
      {with_login(nowhere), with_login(nowhere), "error sending request for url (" + masked_login(nowhere) + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    orvik::log::Capture capture;
    TickGate gate;
    StationPoller poller(runtime_, c.configured, 1, gate.options());
    EXPECT_EQ(poller.station_url(), c.used);
    ASSERT_TRUE(poller.start());
    std::size_t before = station.requests().size();
    ASSERT_TRUE(gate.run_ticks(2));
    gate.close();
    poller.stop();
    if (c.refusal.empty()) {
      const auto requests = station.requests();
      ASSERT_EQ(requests.size(), before + 2);
      for (std::size_t k = before; k < requests.size(); ++k) EXPECT_EQ(requests[k].authorization, c.authorization);
      EXPECT_FALSE(capture.contains("poll failed"));
    } else {
      EXPECT_EQ(station.requests().size(), before);
      int warned = 0;
      for (const auto& l : capture.lines())
        warned += l.message.starts_with("station poller: poll failed: " + c.refusal);
      EXPECT_EQ(warned, 2) << capture.all_text();
    }
    for (const std::string& secret : {kUrlUser, kUrlPassword})
      EXPECT_EQ(capture.all_text().find(secret), std::string::npos) << capture.all_text();
  }
}

// An https station is polled only when its certificate is issued for the address by a CA in the trust store;
// otherwise the poll fails before a request is sent, and a redirect to plain http is not followed.
TEST_F(StationPollerTest, HttpsStationsAreTrustedThroughTheTrustStoreOnly) {
  const TestCertificates certs = make_test_certificates(root_ / "tls");
  StandInStation self_signed(certs.self_signed), issued(certs.signed_by_ca), plain;
  const std::string by_name = "https://localhost:" + std::to_string(issued.port()) + "/station";
  auto id = identity_on_disk();

  struct Case {
    const char* what;
    StandInStation* station;
    std::string url;
    bool trust_test_ca;      // else the system's store
    std::vector<Reply> script;
    std::string refusal;     // part of the logged failure; "" for an exchange that goes through
  };
  const std::vector<Case> cases = {
      {"self-signed", &self_signed, self_signed.url(), true, {}, "self-signed certificate"},
      {"issued by a CA the system does not know", &issued, issued.url(), false, {},
       "unable to get local issuer certificate"},
      {"reached by a name the certificate does not carry", &issued, by_name, true, {}, "subject name"},
      {"handed over to plain http", &issued, issued.url(), true, {{302, "", plain.url()}},
       "poll failed: HTTP 302 Found: "},
      {"issued for the address by the trusted CA", &issued, issued.url(), true,
       {{200, action_answer("tls-1", "rename", json{{"name", "over tls"}})}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvik::log::Capture capture;
    TickGate gate;
    PollerOptions options = gate.options();
    if (c.trust_test_ca) options.ca_file = certs.ca.string();
    c.station->script(c.script);
    const std::size_t before = c.station->requests().size();
    {
      StationPoller poller(runtime_, c.url, 1, std::move(options));
      ASSERT_TRUE(poller.start());
      ASSERT_TRUE(gate.run_ticks(1));
      gate.close();
    }
    const auto requests = c.station->requests();
    if (c.refusal.empty()) {
      ASSERT_EQ(requests.size(), before + 2) << capture.all_text();
      EXPECT_EQ(requests[before].json, poll_body(id));
      EXPECT_EQ(requests[before + 1].json, result_body(id, "tls-1", true, "renamed to over tls"));
      EXPECT_FALSE(capture.contains("poll failed")) << capture.all_text();
    } else {
      EXPECT_EQ(requests.size(), before + c.script.size()) << "no request beyond the scripted answers";
      EXPECT_TRUE(capture.contains(c.refusal)) << capture.all_text();
      EXPECT_FALSE(capture.contains("executing action"));
    }
  }
  EXPECT_TRUE(plain.requests().empty()) << "the redirect was followed";
  EXPECT_EQ(identity_on_disk().name, "over tls");
}

TEST_F(StationPollerTest, TicksStayOnTheScheduleAndOverdueTicksFollowAtOnce) {
  StandInStation station;
  const auto t0 = Clock::time_point(1000h);
  std::mutex mu;
  std::vector<Clock::time_point> dues;
  std::condition_variable cv;
  bool done = false;
  PollerOptions o;
  o.period = 30s;
  o.now = [&] { return t0; };
  // The clock stands still at t0 + 95s: the first four ticks are due or overdue and come without waiting.
  o.wait_until = [&](Clock::time_point due, const std::atomic<bool>&) {
    std::lock_guard<std::mutex> lock(mu);
    dues.push_back(due);
    if (due <= t0 + 95s) return true;
    done = true;
    cv.notify_all();
    return false;
  };
  start_poller(station.url(), 1, o);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done; }));
  }
  poller_->stop();
  EXPECT_EQ(dues, (std::vector<Clock::time_point>{t0, t0 + 30s, t0 + 60s, t0 + 90s, t0 + 120s}));
  EXPECT_EQ(station.requests().size(), 4u);
}

TEST_F(StationPollerTest, RealWaitsPollRepeatedlyAndStopInterruptsThem) {
  StandInStation station;
  {
    PollerOptions o;
    o.period = 10ms;
    StationPoller poller(runtime_, station.url(), 1, o);
    ASSERT_TRUE(poller.start());
    EXPECT_TRUE(poller.running());
    ASSERT_TRUE(station.wait_for(3));
    poller.stop();
    EXPECT_FALSE(poller.running());
  }
  // With an hour's period the first poll still comes at once, and stopping does not wait for the next one.
  std::size_t before = station.requests().size();
  PollerOptions o;
  o.period = 1h;
  StationPoller poller(runtime_, station.url(), 1, o);
  ASSERT_TRUE(poller.start());
  ASSERT_TRUE(station.wait_for(before + 1));
  poller.stop();
  EXPECT_EQ(station.requests().size(), before + 1);
}

TEST_F(StationPollerTest, AnIdentityThatCannotBeLoadedStartsNoPoller) {
  write_text(runtime_ / "station_identity.toml", "uuid = \"u\"\nname = \"  \"\n");
  orvik::log::Capture capture;
  StandInStation station;
  StationPoller poller(runtime_, station.url(), 1, gate_.options());
  EXPECT_FALSE(poller.start());
  EXPECT_FALSE(poller.running());
  EXPECT_TRUE(capture.contains(Level::Error, "station poller: failed to load identity: station identity at \"" +
                                                 (runtime_ / "station_identity.toml").string() +
                                                 "\" has empty uuid or name"));
  EXPECT_FALSE(capture.contains("station poller started"));
}

TEST_F(StationPollerTest, SlowAnswersEndAtTheClientTimeOut) {
  SilentListener silent_station, silent_api;
  StandInStation station;
  orvik::log::Capture capture;
  {
    PollerOptions o = gate_.options();
    o.http_timeout = 300ms;
    start_poller("http://127.0.0.1:" + std::to_string(silent_station.port()) + "/station", 1, o);
    ASSERT_TRUE(gate_.run_ticks(1));
    EXPECT_TRUE(capture.contains("station poller: poll failed: error sending request for url")) << capture.all_text();
    EXPECT_TRUE(capture.contains("timed out")) << capture.all_text();
    gate_.close();
    poller_.reset();
  }
  // A control request that takes too long is reported as failed with the client's text.
  TickGate gate;
  PollerOptions o = gate.options();
  o.http_timeout = 300ms;
  StationPoller poller(runtime_, station.url(), silent_api.port(), o);
  ASSERT_TRUE(poller.start());
  station.script({{200, action_answer("slow", "status", json{{"name", "all"}})}});
  ASSERT_TRUE(gate.run_ticks(1));
  gate.close();
  poller.stop();
  auto report = station.requests().back().json;
  EXPECT_EQ(report["result"]["ok"], false);
  EXPECT_NE(report["result"]["output"].get<std::string>().find("timed out"), std::string::npos) << report.dump();
}

// ---- the program's own poller ----

TEST_F(StationPollerTest, ARunningServiceIsManagedThroughItsStation) {
  StandInStation station;
  station.script({{200, action_answer("first", "status", json{{"name", "all"}})},
                  {200, action_answer("ignored", "rename", json{{"name", "hijacked"}})}});
  std::string conf = read_text(root_ / "conf" / "public.toml");
  write_text(root_ / "conf" / "public.toml", "station_url = \"" + station.url() + "\"\n" + conf);
  std::uint16_t port = start_bus();
  ASSERT_NE(port, 0);

  ASSERT_TRUE(station.wait_for(2));
  auto id = identity_on_disk();
  auto requests = station.requests();
  EXPECT_EQ(requests[0].json, poll_body(id));
  EXPECT_EQ(requests[1].json, result_body(id, "first", true, kAllUninitialized));
  EXPECT_EQ(identity_on_disk(), id);
  EXPECT_TRUE(alive(port));
}

// Start-up starts the poller before it binds the control API; the poller's first turn waits for this
// program's control API, so a start-up that cannot bind has started a poller that never polls.
TEST_F(StationPollerTest, StartUpStartsThePollerBeforeTheControlApiIsBound) {
  StandInStation station;
  station.script({{200, action_answer("first", "status", json{{"name", "all"}})}});
  std::string conf = read_text(root_ / "conf" / "public.toml");
  write_text(root_ / "conf" / "public.toml", "station_url = \"" + station.url() + "\"\n" + conf);
  SilentListener taken;  // another program's listener on the control port
  const std::string port = std::to_string(taken.port());
  RunResult run = run_program({ORVIK_BUS_PROGRAM, "--root-path", root_.string(), "--port", port},
                              {{"ORVIK_PLATFORM_DIR", bus_.platform_dir().string()}});
  EXPECT_NE(run.status, 0) << run.out;
  const std::string log = bus_.log_text();
  EXPECT_NE(log.find("station poller started url=" + station.url() + " local_port=" + port), std::string::npos)
      << log;
  EXPECT_TRUE(station.requests().empty());
}

// The station's words reach the program's log as one escaped, bounded line each: an action id holding a
// forged log line, a terminal's escapes, a NUL and a megabyte. A station_url with a user and password is
// used as given, and neither is in any log.
TEST_F(StationPollerTest, TheStationsWordsReachTheLogAsOneBoundedLineAndNoPassword) {
  StandInStation station;
  const std::string forged = "2026-01-01 00:00:00 UTC: ERROR - forged by the station";
  const std::string id = "a-1\n" + forged + "\r\n\x1b[2J\x1b]0;title\x07" + std::string(1, '\0') + "\xc2\x9b" +
                         std::string(1'000'000, 'x');
  station.script({{200, action_answer(id, "status", json{{"name", "all"}})}});
  std::string conf = read_text(root_ / "conf" / "public.toml");
  write_text(root_ / "conf" / "public.toml", "station_url = \"" + station.url() + "\"\n" + conf);
  ASSERT_NE(start_bus(), 0);
  ASSERT_TRUE(station.wait_for(2));
  ASSERT_EQ(station.requests()[1].json["result"]["action_id"], id);  // carried out and reported as it came
  ASSERT_TRUE(wait_until([&] { return bus_.log_text().find("executing action") != std::string::npos; }));
  kill_program();
  const std::string log = bus_.log_text();
  EXPECT_LT(log.size(), 64u * 1024) << "the id reached the log whole";
  EXPECT_EQ(log.find_first_of(std::string("\x1b\x07\0", 3)), std::string::npos);
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << "a forged line";
  std::size_t executed = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("executing action") == std::string::npos) continue;
    ++executed;
    EXPECT_NE(line.find("id=a-1\\n2026-01-01 00:00:00 UTC: ERROR - forged by the station\\r\\n\\u{1b}[2J"),
              std::string::npos)
        << line.substr(0, 400);
    EXPECT_NE(line.find("... (" + std::to_string(id.size()) + " bytes) command=status"), std::string::npos)
        << line.substr(0, 400);
    EXPECT_LT(line.size(), 4096u);
  }
  EXPECT_EQ(executed, 1u);

  // The same program with a user and password in its station address: polled with them, shown nowhere. The
  // station answers the poll with a command that fails and the report with an error, so the poller writes
  // its other lines too.
  BusProgram with_password{ORVIK_BUS_PROGRAM, ""};
  write_text(with_password.root() / "conf" / "public.toml",
             "station_url = \"" + with_login(station.url()) + "\"\n" + conf);
  const std::size_t earlier = station.requests().size();
  station.script({{200, action_answer("a-2", "no-such-command")}, {500, "{}"}});
  ASSERT_TRUE(with_password.start(60s));
  ASSERT_TRUE(station.wait_for(earlier + 2));
  const std::string report_failed = "station poller: immediate result report failed, will retry next poll: ";
  EXPECT_TRUE(wait_until([&] { return with_password.log_text().find(report_failed) != std::string::npos; }))
      << with_password.log_text();
  with_password.kill_program();
  const auto requests = station.requests();
  for (std::size_t k = earlier; k < earlier + 2; ++k) EXPECT_EQ(requests[k].authorization, kUrlAuthorization);
  for (const std::string& text : {with_password.log_text(), with_password.stdout_text(), with_password.stderr_text()}) {
    EXPECT_EQ(text.find(kUrlPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kUrlUser), std::string::npos) << text;
  }
  EXPECT_NE(with_password.log_text().find("station poller started url=" + masked_login(station.url()) + " "),
            std::string::npos)
      << with_password.log_text();
}

TEST_F(StationPollerTest, AnUnreachableStationKeepsTheServiceHealthy) {
  SilentListener silent;
  for (std::string url : {"http://127.0.0.1:" + std::to_string(free_port()) + "/station",
                          "http://127.0.0.1:" + std::to_string(silent.port()) + "/station"}) {
    SCOPED_TRACE(url);
    std::string conf = read_text(fs::path(ORVIK_SOURCE_DIR) / "conf" / "public.toml");
    write_text(root_ / "conf" / "public.toml", "station_url = \"" + url + "\"\n" + conf);
    fs::remove_all(runtime_);
    std::uint16_t port = start_bus();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(alive(port));
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/status", R"({"name":"all"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kAllUninitialized);
    EXPECT_TRUE(fs::is_regular_file(runtime_ / "station_identity.toml"));
    kill_program();
  }
}

}  // namespace
