// The control API's HTTP layer served for real on 127.0.0.1, driven over raw sockets.
#include "api/http_server.h"
#include "api/request_head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "integration/api/bad_input_cases.h"
#include "integration/api/wire_cases.h"
#include "logging/log.h"

namespace orvik::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

using namespace orvik::wire;

const std::set<std::string> kFive{"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};

// A handler that answers at once.
template <typename Body, typename F>
Handler<Body> at_once(F answer) {
  return [answer](Body body) -> asio::awaitable<ApiResponse> { co_return answer(body); };
}

// --- fixture: the real server with stub handlers ----------------------------------------------------------
class ApiServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    ApiHandlers h;
    h.status = [this](StatusAPIResquestBody b) -> asio::awaitable<ApiResponse> {
      record(json_debug_form(b));
      if (b.name == "block") co_return co_await wait_released(Cancel::Ignored);
      // Gives up when its client goes away, as a request waiting for a lock does.
      if (b.name == "wait") co_return co_await wait_released(Cancel::Honoured);
      if (b.name == "throw") throw std::runtime_error("stub failure");
      if (b.name == "refuse") throw RequestRefused(503, "too many requests waiting for the gate; try again later");
      if (b.name == "all" || kFive.count(b.name)) co_return text_response("uninitialized");
      co_return forbidden_response();
    };
    auto five = [this](const auto& b) -> ApiResponse {
      record(json_debug_form(b));
      return kFive.count(b.name) ? text_response(debug_form(b)) : forbidden_response();
    };
    h.start = at_once<StartAPIResquestBody>(five);
    h.stop = at_once<StartAPIResquestBody>(five);
    h.uninstall = at_once<UninstallAPIResquestBody>(five);
    h.reconfigure = at_once<ReconfigureAPIRequestBody>(five);
    h.reinitialize = at_once<ReinitAPIResquestBody>(five);
    h.logs = at_once<LogAPIRequestBody>([five](const LogAPIRequestBody& b) -> ApiResponse {
      // "big": an answer of `lines` bytes.
      if (b.name == "big") return text_response(std::string(b.lines, 'x'));
      return five(b);
    });
    h.modify = at_once<ModifyAPIResquestBody>([this](const ModifyAPIResquestBody& b) -> ApiResponse {
      record(json_debug_form(b));
      if (b.name == "orvik-web-app" || !kFive.count(b.name)) return forbidden_response();
      if (b.field == "bogus") return error_response(500, IoError(IoErrorKind::InvalidInput, "unknown field \"bogus\""));
      return ok_response();
    });
    h.clean = [this]() -> asio::awaitable<ApiResponse> {
      record("clean");
      co_return ok_response();
    };
    server_ = std::make_unique<HttpServer>(std::move(h), options);
    auto bound = server_->bind();
    ASSERT_TRUE(bound.ok()) << bound.error().debug();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    runner_ = std::thread([this] { run_status_ = server_->run(); });
  }

  void TearDown() override { stop_server(); }

  void stop_server() {
    release();
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }

  enum class Cancel { Ignored, Honoured };
  // Suspends the handler (its worker goes on with other connections) until release(), or with
  // Cancel::Honoured until its coroutine is cancelled.
  asio::awaitable<ApiResponse> wait_released(Cancel cancel) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++blocked_;
      cv_.notify_all();
      if (!released_) {
        gates_.push_back({executor, &gate});
        wait = true;
      }
    }
    // release() cancels the gate on this worker, so only once this wait has begun.
    if (wait && cancel == Cancel::Honoured) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait && cancel == Cancel::Ignored) {
      // Notes the client's leaving, and waits on.
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.slot().is_connected()) state.slot().assign([this](asio::cancellation_type) { record("client left"); });
      co_await gate.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      if (state.slot().is_connected()) state.slot().clear();
    }
    bool released = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      released = released_;
      std::erase_if(gates_, [&](const Gate& g) { return g.timer == &gate; });
    }
    if (!released) {
      record("gave up");
      throw RequestAbandoned("it waited for the gate");
    }
    record("released");
    co_return text_response("released");
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    for (auto& g : gates_) asio::post(g.executor, [timer = g.timer] { timer->cancel(); });
    gates_.clear();
    cv_.notify_all();
  }
  bool wait_blocked(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return blocked_ >= n; });
  }
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
    cv_.notify_all();
  }
  // How many times `what` was recorded, once it is at least `n` (or the time is up).
  std::size_t wait_recorded(const std::string& what, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    auto count = [&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), what)); };
    cv_.wait_for(lock, timeout, [&] { return count() >= n; });
    return count();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  RawResponse exchange(const std::string& raw) {
    Conn c(port_);
    EXPECT_TRUE(c.ok());
    c.send(raw);
    return c.read();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  Status run_status_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int blocked_ = 0;
  struct Gate {
    asio::any_io_executor executor;
    asio::steady_timer* timer;
  };
  std::vector<Gate> gates_;
  std::vector<std::string> calls_;
};

TEST_F(ApiServerTest, AnswersByRouteHeadersAndBody) {
  start();
  // Rows whose answers come from these stub handlers; the rest are shared with the whole program's tests.
  const std::string& json = kJson;
  std::vector<WireCase> cases{
      {"status all", post("/status", R"({"name":"all"})"), 200, "uninitialized", ""},
      {"logs default", post("/logs", R"({"name":"redis"})"), 200, R"(LogAPIRequestBody { name: "redis", lines: 100 })",
       ""},
      {"logs array", post("/logs", R"(["redis", 20])"), 200, R"(LogAPIRequestBody { name: "redis", lines: 20 })", ""},
      {"logs short array", post("/logs", R"(["redis"])"), 200, R"(LogAPIRequestBody { name: "redis", lines: 100 })",
       ""},
      {"stop", post("/stop", R"(["redis",null])"), 200, R"(StartAPIResquestBody { name: "redis", verbose: None })", ""},
      {"reinit defaults", post("/reinitialize", R"({"name":"orvik-core","version":null})"), 200,
       R"(ReinitAPIResquestBody { name: "orvik-core", version: None, force: false, purge: false })", ""},
      {"reconfigure", post("/reconfigure", R"({"name":"redis","file_path":"conf"})"), 200,
       R"(ReconfigureAPIRequestBody { name: "redis", file_path: Some("conf") })", ""},
      {"uninstall", post("/uninstall", R"({"name":"mosquitto"})"), 200,
       R"(UninstallAPIResquestBody { name: "mosquitto" })", ""},
      {"modify", post("/modify", R"({"name":"redis","field":"port","value":"6380"})"), 200, "", ""},
      {"modify failure", post("/modify", R"({"name":"redis","field":"bogus","value":"1"})"), 500,
       err(R"(unknown field \"bogus\")"), json},
      {"handler throws", post("/status", R"({"name":"throw"})"), 500, err("stub failure"), json},
      {"handler refuses", post("/status", R"({"name":"refuse"})"), 503,
       err("too many requests waiting for the gate; try again later"), json},
  };
  for (auto& c : layer_cases()) cases.push_back(std::move(c));
  for (const auto& c : cases) expect_answer(port_, c);
}

TEST_F(ApiServerTest, HandlersSeeTheRecordsAndRefusedBodiesReachNoHandler) {
  start();
  exchange(json_post("/modify", R"({"name":"postgres","field":"dbpassword","value":"s3cret"})", port_));
  exchange(json_post("/status", "{}", port_));
  exchange(json_post("/status", R"({"name":"redis"})", port_, "text/plain"));
  exchange(request("POST", "/clean", host()));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         R"(Json(ModifyAPIResquestBody { name: "postgres", field: "dbpassword", value: "********" }))",
                         "clean"}));
}

TEST_F(ApiServerTest, RefusedBodyIsLoggedAtInfo) {
  log::Capture capture;
  start();
  exchange(json_post("/status", "{}", port_));
  exchange(json_post("/status", R"({"name":"redis"})", port_, "text/plain"));
  EXPECT_TRUE(capture.contains(log::Level::Info, R"(Deserialize(Error("missing field `name`", line: 1, column: 2)))"))
      << capture.all_text();
  EXPECT_TRUE(capture.contains(log::Level::Info, "ContentType")) << capture.all_text();
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::Info) {
      EXPECT_EQ(line.target, "orvik_bus::api_handlers");
    }
  }
}

TEST_F(ApiServerTest, BodySizeLimit) {
  start();
  for (const auto& c : size_cases()) expect_answer(port_, c);
}

TEST_F(ApiServerTest, RefusesFramingAndAddressesItCannotTrust) {
  start();
  for (const auto& c : framing_cases()) expect_refusal(port_, c);
  // None of it reached a handler but the plain chunked request.
  EXPECT_EQ(calls(), std::vector<std::string>{R"(Json(StatusAPIResquestBody { name: "redis" }))"});
}

TEST_F(ApiServerTest, DecodesEveryContentCoding) {
  start();
  for (const auto& c : coding_cases()) expect_answer(port_, c);
}

TEST_F(ApiServerTest, MalformedJsonAtEveryNestingLevel) {
  start();
  for (int n = 1; n <= 20; ++n) {
    std::string body = R"({"name":"redis","x":)" + std::string(n, '[') + "1," + std::string(n, ']') + "}";
    auto r = exchange(json_post("/status", body, port_));
    EXPECT_EQ(r.status, 409) << n;
    EXPECT_EQ(r.body, err("Json deserialize error: expected value at line 1 column " + std::to_string(23 + n))) << n;
  }
  // Deep nesting inside a skipped value is well-formed JSON and fits the limit at 2000 levels.
  std::string deep = R"({"name":"redis","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto r = exchange(json_post("/status", deep, port_));
  EXPECT_EQ(r.status, 200);
  // 10 000 levels sent chunked exceed the limit without harm; within the limit they fail cleanly.
  std::string too_deep = std::string(10000, '[');
  r = exchange(json_post("/status", too_deep, port_));
  EXPECT_EQ(r.status, 409);
  r = exchange(json_post("/status", R"({"name":"redis","x":)" + std::string(4000, '{'), port_));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Json deserialize error: key must be a string at line 1 column 22"));
  // The server still answers.
  EXPECT_EQ(exchange(request("GET", "/alive", host())).status, 200);
}

TEST_F(ApiServerTest, KeepAliveAndConnectionEndAfterUnreadBody) {
  start();
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  // Two requests on one connection.
  c.send(json_post("/status", R"({"name":"redis"})", port_));
  EXPECT_EQ(c.read().status, 200);
  c.send(json_post("/status", "{}", port_));
  EXPECT_EQ(c.read().status, 409);
  c.send(request("GET", "/alive", host()));
  EXPECT_EQ(c.read().body, "Orvik Technologies");
  // A refused body that was never read ends the connection after the answer.
  c.send(json_post("/status", padded_status(5000), port_));
  auto r = c.read();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(c.closed_by_peer());

  // A body to an unknown route is not read either.
  Conn d(port_);
  d.send(json_post("/nothing", padded_status(3000), port_));
  r = d.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(d.closed_by_peer());

  // A malformed request line gets the framework's refusal and the connection ends.
  Conn e(port_);
  e.send("NONSENSE\r\n\r\n");
  r = e.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(e.closed_by_peer());
}

// A worker with as many connections as it takes before it counts as busy lets the others go first after each
// answer and then reads the next request at once; below that it waits for each connection's next request.
// Clients that each send their next request as soon as their answer arrives (as load generators do) make both
// ways of reading happen. Every request is distinct (its number comes back in the answer), so each connection
// must get its own answers, in the order it sent the requests, whatever form they arrive in; a client that
// closes after its request still gets the answer before the connection ends.
TEST_F(ApiServerTest, WorkersBelowAndAboveTheBusyMarkAnswerEveryConnectionInOrder) {
  struct Case {
    const char* name;
    std::size_t connections;
  };
  constexpr std::size_t kBusyMark = 4;
  const Case cases[] = {{"below the busy mark", kBusyMark - 1}, {"above the busy mark", 3 * kBusyMark}};
  constexpr int kRequests = 60;
  // POST /logs carrying a number: the stub's answer is the record, number included.
  auto numbered = [&](std::uint64_t n) {
    return json_post("/logs", R"({"name":"redis","lines":)" + std::to_string(n) + "}", port_);
  };
  auto answer_of = [](std::uint64_t n) { return debug_form(LogAPIRequestBody{"redis", n}); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_server();
    ServerOptions options;
    options.threads = 1;
    options.busy_connections = kBusyMark;
    start(options);
    std::vector<std::unique_ptr<Conn>> conns;
    for (std::size_t k = 0; k < c.connections; ++k) {
      conns.push_back(std::make_unique<Conn>(port_));
      ASSERT_TRUE(conns.back()->ok());
    }
    const std::string alive = request("GET", "/alive", host());
    enum Form { Whole, SplitHead, ThreeAtOnce, Alive, kForms };
    std::mutex mu;
    std::vector<std::string> wrong;
    std::vector<std::thread> clients;
    for (std::size_t k = 0; k < c.connections; ++k) {
      clients.emplace_back([&, k] {
        Conn& conn = *conns[k];
        std::uint64_t next = 1000 * (k + 1);
        for (int i = 0; i < kRequests; ++i) {
          // What was sent, in order, with the answer each must get.
          std::vector<std::pair<int, std::string>> expected;
          const std::uint64_t first = next++;
          switch ((k + i) % kForms) {
            case Whole:
              conn.send(numbered(first));
              expected = {{200, answer_of(first)}};
              break;
            case SplitHead: {
              const std::string whole = numbered(first);
              conn.send(whole.substr(0, 12));
              std::this_thread::sleep_for(1ms);
              conn.send(whole.substr(12));
              expected = {{200, answer_of(first)}};
              break;
            }
            case ThreeAtOnce: {
              const std::uint64_t second = next++;
              conn.send(numbered(first) + alive + numbered(second));
              expected = {{200, answer_of(first)}, {200, kAlive}, {200, answer_of(second)}};
              break;
            }
            case Alive:
              conn.send(alive);
              expected = {{200, kAlive}};
              break;
          }
          for (const auto& [status, body] : expected) {
            auto r = conn.read();
            if (r.status != status || r.body != body) {
              std::lock_guard<std::mutex> lock(mu);
              wrong.push_back("connection " + std::to_string(k) + ", request " + std::to_string(i) + ": " +
                              std::to_string(r.status) + " " + r.body + " where " + body + " was due");
              return;
            }
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    for (std::size_t k = 0; k < conns.size(); ++k) {
      conns[k]->send(numbered(k));
      conns[k]->shutdown_send();
    }
    for (std::size_t k = 0; k < conns.size(); ++k) {
      EXPECT_EQ(conns[k]->read().body, answer_of(k));
      EXPECT_TRUE(conns[k]->closed_by_peer());
    }
  }
}

TEST_F(ApiServerTest, SlowSendersTimeOut) {
  ServerOptions options;
  options.read_timeout = 500ms;
  start(options);

  // The body stops half-way.
  Conn body(port_);
  auto t0 = Clock::now();
  body.send(request("POST", "/status", host() + "Content-Type: application/json\r\nContent-Length: 40\r\n",
                    R"({"name":)"));
  auto r = body.read(5s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: timed out"));
  EXPECT_LT(Clock::now() - t0, 3s);

  // A body that trickles in one byte at a time never gets more than the whole-request time.
  Conn trickle(port_);
  t0 = Clock::now();
  trickle.send(request("POST", "/status",
                       host() + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
  for (int k = 0; k < 20 && Clock::now() - t0 < 1500ms; ++k) {
    if (!trickle.send("1\r\n \r\n")) break;
    std::this_thread::sleep_for(100ms);
  }
  r = trickle.read(5s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: timed out"));

  // Headers that never end: the connection is dropped without an answer.
  Conn head(port_);
  t0 = Clock::now();
  head.send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  EXPECT_TRUE(head.closed_by_peer(5s));
  EXPECT_LT(Clock::now() - t0, 3s);

  // The server still answers.
  EXPECT_EQ(exchange(request("GET", "/alive", host())).status, 200);
}

TEST_F(ApiServerTest, AliveAnswersWhileHandlersAreBlocked) {
  start();
  constexpr int kBlocked = 40;  // more requests waiting than the service has locks, beyond a small default pool
  std::vector<std::unique_ptr<Conn>> conns;
  for (int k = 0; k < kBlocked; ++k) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->send(json_post("/status", R"({"name":"block"})", port_));
  }
  ASSERT_TRUE(wait_blocked(kBlocked));
  auto t0 = Clock::now();
  auto r = exchange(request("GET", "/alive", host()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Orvik Technologies");
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(exchange(json_post("/status", R"({"name":"redis"})", port_)).body, "uninitialized");
  release();
  for (auto& c : conns) EXPECT_EQ(c->read().body, "released");
}

// A client that goes away while its handler waits cancels the handler's coroutine: a wait that honours
// it ends the request, which gets no answer and is logged; one that does not runs to its end. A client that
// stays and sends its next request meanwhile is not taken for gone.
TEST_F(ApiServerTest, AClientThatGoesAwayCancelsItsWaitingHandler) {
  log::Capture capture;
  start();
  const std::string wait = json_post("/status", R"({"name":"wait"})", port_);
  struct Case {
    const char* what;
    bool whole_close;  // or only the sending side, after which the server reads end of file too
  };
  int blocked = 0;
  for (const Case& c : {Case{"closed", true}, Case{"half-closed", false}}) {
    SCOPED_TRACE(c.what);
    auto client = std::make_unique<Conn>(port_);
    client->send(wait);
    ASSERT_TRUE(wait_blocked(++blocked));
    const std::size_t gave_up = wait_recorded("gave up", 0);
    if (c.whole_close) client.reset();
    else client->shutdown_send();
    EXPECT_EQ(wait_recorded("gave up", gave_up + 1), gave_up + 1);
    if (client) {
      EXPECT_EQ(client->read(2s).status, 0);  // no answer
      EXPECT_TRUE(client->closed_by_peer());
    }
  }
  EXPECT_TRUE(capture.contains(log::Level::Info, "POST /status dropped: it waited for the gate")) << capture.all_text();

  // Stays, and sends its next request while the first waits: both answered in order once released.
  Conn staying(port_);
  staying.send(wait);
  ASSERT_TRUE(wait_blocked(++blocked));
  staying.send(request("GET", "/alive", host()));
  // A handler that does not honour the cancellation: its client goes, it runs to its end.
  auto leaving = std::make_unique<Conn>(port_);
  leaving->send(json_post("/status", R"({"name":"block"})", port_));
  ASSERT_TRUE(wait_blocked(++blocked));
  leaving.reset();
  EXPECT_EQ(exchange(request("GET", "/alive", host())).body, kAlive);
  release();
  EXPECT_EQ(staying.read().body, "released");
  EXPECT_EQ(staying.read().body, kAlive);
  EXPECT_EQ(wait_recorded("released", 2), 2u);
  EXPECT_EQ(wait_recorded("gave up", 2), 2u);
}

// Requests a client sent behind one whose handler runs, then leaving: none of them starts, however much it
// sent. A handler that ignores the leaving still ends and its answer is written; one that honours it gives
// up.
TEST_F(ApiServerTest, RequestsSentBehindARunningOneDoNotStartOnceTheClientLeaves) {
  start();
  const std::string start_redis = json_post("/start", R"({"name":"redis"})", port_);
  const std::string modify = R"({"name":"redis","field":"port","value":"1"})";
  std::string modify_flood;
  for (int k = 0; k < 8; ++k)
    modify_flood += request("POST", "/modify",
                            host() + "X-Pad: " + std::string(4000, 'a') +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(modify.size()) + "\r\n",
                            modify);
  ASSERT_GT(modify_flood.size(), kHeaderLimit + kJsonBodyLimit);
  struct Case {
    const char* what;
    const char* name;  // the running request: "block" ignores the leaving, "wait" honours it
    bool flood;        // more sent behind it than the connection buffers, or one request
  };
  const Case cases[] = {
      {"one request behind a blocked one", "block", false},
      {"one request behind a waiting one", "wait", false},
      {"a flood behind a blocked one", "block", true},
      {"a flood behind a waiting one", "wait", true},
  };
  int blocked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = false;
    }
    const bool honours = std::string(c.name) == "wait";
    Conn client(port_);
    client.send(json_post("/status", std::string(R"({"name":")") + c.name + R"("})", port_));
    ASSERT_TRUE(wait_blocked(++blocked));
    const char* noticed = honours ? "gave up" : "client left";
    const std::size_t before = wait_recorded(noticed, 0);
    client.send(c.flood ? modify_flood : start_redis);
    client.shutdown_send();
    // The server sees the client leave behind all it sent, whatever the amount.
    ASSERT_EQ(wait_recorded(noticed, before + 1), before + 1);
    release();
    RawResponse r = client.read(5s);
    if (honours) {
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "released");
      EXPECT_EQ(r.headers["connection"], "close");
    }
    EXPECT_TRUE(client.closed_by_peer());
  }
  for (const std::string& call : calls()) {
    EXPECT_EQ(call.find("StartAPIResquestBody"), std::string::npos) << call;
    EXPECT_EQ(call.find("ModifyAPIResquestBody"), std::string::npos) << call;
  }
  EXPECT_EQ(exchange(request("GET", "/alive", host())).body, kAlive);
}

// Answers that their clients do not read are held only up to kWaitingAnswerBytesLimit in all: past it an
// answer is refused with 503 at once, small ones still fit beside the held, and an answer read to its end
// makes room again.
TEST_F(ApiServerTest, AnswersWaitingForTheirClientsAreBoundedInTotal) {
  start();
  // Larger than the kernel takes for a client that does not read, so each stays held until it is read.
  constexpr std::size_t kBig = std::size_t{20} << 20;
  constexpr std::size_t kHeld = kWaitingAnswerBytesLimit / (kBig + 1024);
  static_assert(kHeld >= 1);
  const std::string big = json_post("/logs", R"({"name":"big","lines":)" + std::to_string(kBig) + "}", port_);
  std::vector<std::unique_ptr<Conn>> unread;
  for (std::size_t k = 0; k < kHeld + 2; ++k) {
    unread.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(unread.back()->send(big));
  }
  std::map<int, std::size_t> statuses;
  std::vector<Conn*> refused;
  for (auto& c : unread) {
    const int status = c->peek_status();
    ++statuses[status];
    if (status == 503) refused.push_back(c.get());
  }
  EXPECT_EQ(statuses[200], kHeld);
  EXPECT_EQ(statuses[503], 2u);
  for (Conn* c : refused) {
    RawResponse r = c->read();
    EXPECT_EQ(r.body, err("too many answers waiting to be sent; try again later"));
    EXPECT_EQ(r.headers["content-type"], kJson);
  }
  // Small answers still go out beside the held ones.
  EXPECT_EQ(exchange(json_post("/logs", R"({"name":"redis"})", port_)).status, 200);
  EXPECT_EQ(exchange(request("GET", "/alive", host())).body, kAlive);
  // One held answer read to its end, whole: room for another big one.
  for (auto& c : unread) {
    if (std::find(refused.begin(), refused.end(), c.get()) != refused.end()) continue;
    RawResponse r = c->read(60s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), kBig);
    EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
    break;
  }
  Conn again(port_);
  ASSERT_TRUE(again.send(big));
  EXPECT_EQ(again.peek_status(), 200);
}

// With the bound on waiting answers filled to its last few bytes, a small answer still goes out as it is:
// it may report a change already made, which a 503 would have the client make again.
TEST_F(ApiServerTest, SmallAnswersGoOutWhenTheBoundIsFull) {
  start();
  auto big = [&](std::size_t bytes) {
    return json_post("/logs", R"({"name":"big","lines":)" + std::to_string(bytes) + "}", port_);
  };
  // Each held answer larger than the kernel takes for a client that does not read; their heads measured.
  constexpr std::size_t kHeldBody = (std::size_t{43} << 20) / 2;
  auto head_of = [&](std::size_t body) {
    Conn probe(port_);
    EXPECT_TRUE(probe.send(big(body)));
    return probe.read(60s).head_bytes;
  };
  const std::size_t held_answer = kHeldBody + head_of(kHeldBody);
  const std::size_t held_count = kWaitingAnswerBytesLimit / held_answer;
  const std::size_t room = kWaitingAnswerBytesLimit - held_count * held_answer;
  ASSERT_GT(room, std::size_t{20} << 20) << "the filler must be held too";
  const std::size_t filler_head = head_of(room - 200);
  const std::size_t filler_body = room - filler_head - 10;  // 10 bytes left
  std::vector<std::unique_ptr<Conn>> unread;
  for (std::size_t k = 0; k < held_count; ++k) {
    unread.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(unread.back()->send(big(kHeldBody)));
    ASSERT_EQ(unread.back()->peek_status(), 200);
  }
  unread.push_back(std::make_unique<Conn>(port_));
  ASSERT_TRUE(unread.back()->send(big(filler_body)));
  ASSERT_EQ(unread.back()->peek_status(), 200);
  // Full: one more large answer is refused, small ones are not.
  EXPECT_EQ(exchange(big(8192)).status, 503);
  RawResponse changed = exchange(json_post("/modify", R"({"name":"redis","field":"port","value":"1"})", port_));
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(exchange(json_post("/logs", R"({"name":"big","lines":3000})", port_)).status, 200);
}

TEST_F(ApiServerTest, StopWaitsForRunningHandlerThenEnds) {
  start();
  Conn c(port_);
  c.send(json_post("/status", R"({"name":"block"})", port_));
  ASSERT_TRUE(wait_blocked(1));
  Conn idle(port_);  // an idle kept-alive connection must not hold the stop
  idle.send(request("GET", "/alive", host()));
  EXPECT_EQ(idle.read().status, 200);

  auto stopped = std::async(std::launch::async, [this] { return server_->stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);  // the handler is still running
  release();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "released");
  runner_.join();
  EXPECT_TRUE(run_status_.ok());
  EXPECT_TRUE(idle.closed_by_peer(2s));
  // No longer listening.
  Conn after(port_);
  EXPECT_FALSE(after.ok());
}

TEST_F(ApiServerTest, StopHasATimeLimit) {
  ServerOptions options;
  options.stop_timeout = 300ms;
  start(options);
  Conn c(port_);
  c.send(json_post("/status", R"({"name":"block"})", port_));
  ASSERT_TRUE(wait_blocked(1));
  auto t0 = Clock::now();
  EXPECT_FALSE(server_->stop());
  EXPECT_LT(Clock::now() - t0, 2s);
  runner_.join();  // run() returns at the limit too
  EXPECT_LT(Clock::now() - t0, 2s);
  release();
  EXPECT_EQ(c.read().body, "released");  // the handler still finishes its answer
}

// Past the stop bound run() returns without the stuck request, yet no worker is left behind with what it
// serves from: destroying the server waits for the request to end, and afterwards none of its threads runs.
TEST_F(ApiServerTest, DestroyingTheServerPastTheStopBoundWaitsForItsWorkers) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  ServerOptions options;
  options.stop_timeout = 300ms;
  options.threads = 2;
  start(options);
  Conn c(port_);
  c.send(json_post("/status", R"({"name":"block"})", port_));
  ASSERT_TRUE(wait_blocked(1));
  EXPECT_FALSE(server_->stop());
  runner_.join();
  EXPECT_TRUE(server_->work_left_running());

  auto destroyed = std::async(std::launch::async, [this] { server_.reset(); });
  EXPECT_EQ(destroyed.wait_for(300ms), std::future_status::timeout);  // the handler still runs
  release();
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  destroyed.get();
  EXPECT_EQ(wait_recorded("released", 1, 0ms), 1u);  // it ended before the server was gone
  EXPECT_EQ(c.read().body, "released");
  EXPECT_EQ(threads(), before);
}

TEST(ApiServerLifecycle, PortInUseAndStopBeforeRun) {
  HttpServer first(ApiHandlers{});
  ASSERT_TRUE(first.bind().ok());
  ServerOptions options;
  options.port = first.port();
  HttpServer second(ApiHandlers{}, options);
  auto bound = second.bind();
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().kind, IoErrorKind::AddrInUse) << bound.error().debug();

  // Stop before run: run returns at once.
  EXPECT_TRUE(first.stop());
  auto t0 = Clock::now();
  EXPECT_TRUE(first.run().ok());
  EXPECT_LT(Clock::now() - t0, 1s);

  HttpServer unbound(ApiHandlers{});
  EXPECT_FALSE(unbound.run().ok());
}

TEST(ApiServerLifecycle, MissingHandlersAnswerNotFound) {
  ApiHandlers h;
  h.status = at_once<StatusAPIResquestBody>([](const StatusAPIResquestBody&) { return text_response("x"); });
  HttpServer server(std::move(h));
  ASSERT_TRUE(server.bind().ok());
  std::thread runner([&] { (void)server.run(); });
  auto port = server.port();
  Conn a(port);
  a.send(json_post("/start", R"({"name":"redis"})", port));
  EXPECT_EQ(a.read().status, 404);
  Conn b(port);
  b.send(json_post("/status", R"({"name":"redis"})", port));
  EXPECT_EQ(b.read().body, "x");
  EXPECT_TRUE(server.stop());
  runner.join();
}

}  // namespace
}  // namespace orvik::api
