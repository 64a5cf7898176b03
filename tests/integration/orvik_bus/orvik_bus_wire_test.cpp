// The control API's wire format as the real orvik_bus serves it on a fresh root: routing, the Host/Origin
// guard, the body rules, JSON refusals, 403 for names a route does not serve, and slow senders; the
// connection bound, with new clients taking the place of idle connections, and what connections cost. Only
// refused names and refused bodies are sent to the routes that would do component work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "common/unique_fd.h"
#include "fixtures/bus_program.h"
#include "integration/api/bad_input_cases.h"
#include "integration/api/wire_cases.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_root.h"

namespace {

using namespace orvik::wire;
using orvik::testing::BusProgram;
using orvik::testing::write_text;
using namespace std::chrono_literals;

using orvik::testing::kAllUninitialized;

std::string deserialize_error(const std::string& text) { return err("Json deserialize error: " + text); }

class OrvikBusWire : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<BusProgram>(ORVIK_BUS_PROGRAM, "");
    ASSERT_TRUE(bus_->start());
    port_ = bus_->port();
  }
  void TearDown() override { bus_.reset(); }

  RawResponse exchange(std::string raw) {
    replace_all(raw, "{port}", std::to_string(port_));
    Conn c(port_);
    EXPECT_TRUE(c.ok());
    c.send(raw);
    return c.read(60s);
  }
  RawResponse alive() { return exchange(request("GET", "/alive", "Host: 127.0.0.1:{port}\r\n")); }

  std::unique_ptr<BusProgram> bus_;
  std::uint16_t port_ = 0;
};

TEST_F(OrvikBusWire, AnswersByRouteHeadersAndBody) {
  const std::string H = "Host: 127.0.0.1:{port}\r\n";
  std::vector<WireCase> cases = layer_cases();
  const std::vector<WireCase> program_cases{
      {"status all", post("/status", R"({"name":"all"})"), 200, kAllUninitialized, ""},
      {"HEAD status", request("HEAD", "/status", H), 404, "", ""},
      {"HEAD clean", request("HEAD", "/clean", H), 404, "", ""},
      {"HEAD root", request("HEAD", "/", H), 404, "", ""},
      {"PATCH start", post("/start", R"({"name":"redis"})").replace(0, 4, "PATCH"), 404, "", ""},
      {"GET logs", request("GET", "/logs", H), 404, "", ""},
      {"unknown path under a route", post("/status/all", R"({"name":"all"})"), 404, "", ""},

      // The array form, short and long.
      {"array", post("/status", R"(["redis"])"), 200, "uninitialized", ""},
      {"array refused name", post("/status", R"(["Redis"])"), 403, "", ""},
      {"empty array", post("/status", "[]"), 409,
       deserialize_error("invalid length 0, expected struct StatusAPIResquestBody with 1 element at line 1 column 2"),
       kJson},
      {"array too long", post("/status", R"(["redis","x"])"), 409,
       deserialize_error("trailing characters at line 1 column 10"), kJson},
      {"start array too long", post("/start", R"(["redis",null,"extra"])"), 409,
       deserialize_error("trailing characters at line 1 column 15"), kJson},
      {"array without a comma after the last field", post("/status", R"(["redis" "x"])"), 409,
       deserialize_error("trailing characters at line 1 column 10"), kJson},
      {"array without a comma inside a skipped value", post("/status", R"({"name":"redis","x":[1 2]})"), 409,
       deserialize_error("expected `,` or `]` at line 1 column 24"), kJson},
      {"reinitialize short array", post("/reinitialize", R"(["orvik-core"])"), 409,
       deserialize_error("invalid length 1, expected struct ReinitAPIResquestBody with 4 elements at line 1 column 14"),
       kJson},
      {"reconfigure short array", post("/reconfigure", R"(["redis"])"), 409,
       deserialize_error(
           "invalid length 1, expected struct ReconfigureAPIRequestBody with 2 elements at line 1 column 9"),
       kJson},
      {"modify short array", post("/modify", R"(["redis","port"])"), 409,
       deserialize_error("invalid length 2, expected struct ModifyAPIResquestBody with 3 elements at line 1 column 16"),
       kJson},
      {"uninstall empty array", post("/uninstall", "[]"), 409,
       deserialize_error("invalid length 0, expected struct UninstallAPIResquestBody with 1 element at line 1 column 2"),
       kJson},
      {"logs empty array", post("/logs", "[]"), 409,
       deserialize_error("invalid length 0, expected struct LogAPIRequestBody with 2 elements at line 1 column 2"),
       kJson},
      {"array with a number as text", post("/logs", R"(["redis","20"])"), 409,
       deserialize_error(R"(invalid type: string \"20\", expected u64 at line 1 column 13)"), kJson},
      {"array with a number for a boolean", post("/start", R"(["redis",5])"), 409,
       deserialize_error("invalid type: integer `5`, expected a boolean at line 1 column 10"), kJson},

      // Wrong types and numbers as strings.
      {"boolean for name", post("/status", R"({"name":true})"), 409,
       deserialize_error("invalid type: boolean `true`, expected a string at line 1 column 12"), kJson},
      {"null for name", post("/stop", R"({"name":null})"), 409,
       deserialize_error("invalid type: null, expected a string at line 1 column 12"), kJson},
      {"text for a boolean", post("/reinitialize", R"({"name":"orvik-core","force":"true"})"), 409,
       deserialize_error(R"(invalid type: string \"true\", expected a boolean at line 1 column 35)"), kJson},
      {"number for a boolean", post("/reinitialize", R"({"name":"orvik-core","purge":1})"), 409,
       deserialize_error("invalid type: integer `1`, expected a boolean at line 1 column 30"), kJson},
      {"number for a path", post("/reconfigure", R"({"name":"redis","file_path":7})"), 409,
       deserialize_error("invalid type: integer `7`, expected a string at line 1 column 29"), kJson},
      {"number for a value", post("/modify", R"({"name":"redis","field":"port","value":6380})"), 409,
       deserialize_error("invalid type: integer `6380`, expected a string at line 1 column 43"), kJson},
      {"negative text for lines", post("/logs", R"({"name":"redis","lines":"-1"})"), 409,
       deserialize_error(R"(invalid type: string \"-1\", expected u64 at line 1 column 28)"), kJson},
      {"leading zero", post("/logs", R"({"name":"redis","lines":01})"), 409,
       deserialize_error("invalid number at line 1 column 26"), kJson},
      {"bare number", post("/status", "5"), 409,
       deserialize_error("invalid type: integer `5`, expected struct StatusAPIResquestBody at line 1 column 1"),
       kJson},
      {"bare null", post("/uninstall", "null"), 409,
       deserialize_error("invalid type: null, expected struct UninstallAPIResquestBody at line 1 column 4"), kJson},

      // Missing, duplicate and unknown keys.
      {"missing value", post("/modify", R"({"name":"redis","field":"port"})"), 409,
       deserialize_error("missing field `value` at line 1 column 31"), kJson},
      {"missing name comes first", post("/modify", R"({"value":"1","field":"port"})"), 409,
       deserialize_error("missing field `name` at line 1 column 28"), kJson},
      {"duplicate lines", post("/logs", R"({"name":"redis","lines":1,"lines":2})"), 409,
       deserialize_error("duplicate field `lines` at line 1 column 33"), kJson},
      {"duplicate force", post("/reinitialize", R"({"name":"redis","force":true,"force":true})"), 409,
       deserialize_error("duplicate field `force` at line 1 column 36"), kJson},
      {"duplicate refused name", post("/start", R"({"name":"x","name":"redis"})"), 409,
       deserialize_error("duplicate field `name` at line 1 column 18"), kJson},
      {"unknown keys around the name",
       post("/status", R"({"x":{"y":[null,true,"s",-1.5e3,{}]},"name":"redis","z":"\u00e9\n"})"), 200,
       "uninitialized", ""},
      {"unknown key with a malformed value", post("/status", R"({"name":"redis","x":[1,}})"), 409,
       deserialize_error("expected value at line 1 column 24"), kJson},
      {"unknown key with a bad escape", post("/status", R"({"x":"\q","name":"redis"})"), 409,
       deserialize_error("invalid escape at line 1 column 8"), kJson},

      // Syntax faults.
      {"missing colon", post("/status", R"({"name" "redis"})"), 409,
       deserialize_error("expected `:` at line 1 column 9"), kJson},
      {"missing comma", post("/status", R"({"name":"redis" "x":1})"), 409,
       deserialize_error("expected `,` or `}` at line 1 column 17"), kJson},
      {"trailing comma", post("/status", R"({"name":"redis",})"), 409,
       deserialize_error("trailing comma at line 1 column 17"), kJson},
      {"number as key", post("/status", "{1:2}"), 409, deserialize_error("key must be a string at line 1 column 2"),
       kJson},
      {"broken literal", post("/status", R"({"name":tru})"), 409, deserialize_error("expected ident at line 1 column 12"),
       kJson},
      {"control character", post("/status", "{\"name\":\"re\tdis\"}"), 409,
       deserialize_error(R"(control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12)"),
       kJson},
      {"second line", post("/status", "{\n  \"name\": 5\n}"), 409,
       deserialize_error("invalid type: integer `5`, expected a string at line 2 column 11"), kJson},
  };
  cases.insert(cases.end(), program_cases.begin(), program_cases.end());

  // Every route that takes a name refuses names it does not serve, byte for byte.
  const std::vector<std::string> named{"/status", "/start", "/stop", "/modify", "/uninstall",
                                       "/reconfigure", "/reinitialize", "/logs"};
  for (const auto& route : named) {
    std::vector<std::string> names{"Redis", "", "core", "redis ", " postgres", "orvik_core", "MOSQUITTO"};
    if (route != "/status") names.push_back("all");
    if (route == "/modify") names.push_back("orvik-web-app");
    for (const auto& name : names) {
      std::string body = R"({"name":")" + name + R"(")";
      if (route == "/modify") body += R"(,"field":"port","value":"1")";
      body += "}";
      cases.push_back({route + " " + body, post(route, body), 403, "", ""});
    }
  }

  for (const auto& c : cases) expect_answer(port_, c);

  // Nothing of that reached a component.
  auto after = exchange(post("/status", R"({"name":"all"})"));
  EXPECT_EQ(after.body, kAllUninitialized);
}

TEST_F(OrvikBusWire, BodySizeLimit) {
  for (const auto& c : size_cases()) expect_answer(port_, c);

  const std::string head = "Host: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n";
  // The limit is the same on every route with a body.
  for (const std::string route : {"/start", "/stop", "/modify", "/uninstall", "/reconfigure", "/reinitialize",
                                  "/logs"}) {
    std::string big = R"({"name":"Redis","field":"f","value":"v"})";
    big += std::string(4097 - big.size(), ' ');
    expect_answer(port_, {route + " 4097 with length", post(route, big), 409,
                          err("JSON payload (4097 bytes) is larger than allowed (limit: 4096 bytes)."), kJson});
    expect_answer(port_, {route + " 4097 chunked",
                          request("POST", route, head + "Transfer-Encoding: chunked\r\n", chunked(big, 512)), 409,
                          err("JSON payload has exceeded limit (4096 bytes)."), kJson});
    // At exactly 4096 bytes the body is read and the refused name decides.
    big.pop_back();
    expect_answer(port_, {route + " 4096 chunked",
                          request("POST", route, head + "Transfer-Encoding: chunked\r\n", chunked(big, 512)), 403,
                          "", ""});
  }
}

TEST_F(OrvikBusWire, MalformedJsonAtEveryNestingLevel) {
  const std::string prefix = R"({"name":"redis","x":)";  // 20 characters
  for (int n = 1; n <= 20; ++n) {
    std::string arrays = prefix + std::string(n, '[') + "1," + std::string(n, ']') + "}";
    expect_answer(port_, {"arrays " + std::to_string(n), post("/status", arrays), 409,
                          deserialize_error("expected value at line 1 column " + std::to_string(23 + n)), kJson});
    std::string objects = prefix;
    for (int k = 0; k < n; ++k) objects += R"({"a":)";
    // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
    objects.append("}").append(n, '}').append("}");
    expect_answer(port_, {"objects " + std::to_string(n), post("/status", objects), 409,
                          deserialize_error("expected value at line 1 column " + std::to_string(21 + 5 * n)), kJson});
  }

  // Cut short anywhere, at every level of objects and arrays, inside strings, numbers and literals.
  const std::string whole = R"({"name":"redis","x":[{"a":[1,{"b":"c"},null,true,23]}],"y":false})";
  expect_answer(port_, {"whole", post("/status", whole), 200, "uninitialized", ""});
  for (std::size_t len = 0; len < whole.size(); ++len) {
    auto r = exchange(post("/status", whole.substr(0, len)));
    SCOPED_TRACE(whole.substr(0, len));
    EXPECT_EQ(r.status, 409);
    const std::string start = R"({"error":"Json deserialize error: EOF while parsing )";
    const std::string end = " at line 1 column " + std::to_string(len) + R"("})";
    EXPECT_EQ(r.body.rfind(start, 0), 0u) << r.body;
    EXPECT_TRUE(r.body.size() > end.size() && r.body.compare(r.body.size() - end.size(), end.size(), end) == 0)
        << r.body;
  }

  // Deep nesting inside an unknown key is well-formed and fits the limit at 2000 levels.
  expect_answer(port_, {"2000 levels", post("/status", prefix + std::string(2000, '[') + std::string(2000, ']') + "}"),
                        200, "uninitialized", ""});
  // 10 000 levels do not fit: refused before parsing, whether declared or chunked.
  const std::string deep = prefix + std::string(10000, '[') + std::string(10000, ']') + "}";
  expect_answer(port_, {"10000 levels", post("/status", deep), 409,
                        err("JSON payload (20021 bytes) is larger than allowed (limit: 4096 bytes)."), kJson});
  expect_answer(port_,
                {"10000 levels chunked",
                 request("POST", "/status",
                         "Host: 127.0.0.1:{port}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                         chunked(deep, 1000)),
                 409, err("JSON payload has exceeded limit (4096 bytes)."), kJson});
  // Unclosed nesting up to the limit fails cleanly.
  expect_answer(port_, {"4000 open objects", post("/status", prefix + std::string(4000, '{')), 409,
                        deserialize_error("key must be a string at line 1 column 22"), kJson});
  auto open_arrays = exchange(post("/status", prefix + std::string(4000, '[')));
  EXPECT_EQ(open_arrays.status, 409);
  EXPECT_EQ(open_arrays.body.rfind(R"({"error":"Json deserialize error: )", 0), 0u) << open_arrays.body;

  EXPECT_EQ(alive().body, kAlive);
  EXPECT_EQ(exchange(post("/status", R"({"name":"all"})")).body, kAllUninitialized);
}

TEST_F(OrvikBusWire, RefusedBodiesReachNoHandler) {
  const std::vector<std::string> routes{"/status", "/start", "/stop", "/modify", "/uninstall",
                                        "/reconfigure", "/reinitialize", "/logs"};
  const std::string valid = R"({"name":"redis","field":"port","value":"6380","version":"1.0.0"})";
  for (const auto& route : routes) {
    SCOPED_TRACE(route);
    EXPECT_EQ(exchange(post(route, valid, "text/plain")).status, 409);
    EXPECT_EQ(exchange(request("POST", route, "Host: 127.0.0.1:{port}\r\nContent-Length: 16\r\n",
                               R"({"name":"redis"})"))
                  .status,
              409);
    EXPECT_EQ(exchange(post(route, valid + std::string(4097 - valid.size(), ' '))).status, 409);
    EXPECT_EQ(exchange(post(route, valid.substr(0, valid.size() - 1))).status, 409);
    EXPECT_EQ(exchange(post(route, R"({"name":"redis","name":"redis","field":"port","value":"1"})")).status, 409);
  }
  // No handler ran: none logged its request, and every component is as the fresh root left it.
  std::string log = bus_->log_text();
  EXPECT_EQ(log.find("received "), std::string::npos) << log;
  EXPECT_NE(log.find("ContentType"), std::string::npos) << log;
  EXPECT_EQ(exchange(post("/status", R"({"name":"all"})")).body, kAllUninitialized);
}

TEST_F(OrvikBusWire, SlowSendersAreCutOffWhileAliveAnswers) {
  const std::string H = "Host: 127.0.0.1:{port}\r\n";
  auto with_port = [&](std::string raw) {
    replace_all(raw, "{port}", std::to_string(port_));
    return raw;
  };

  // A body that stops half-way.
  Conn stalled(port_);
  ASSERT_TRUE(stalled.ok());
  stalled.send(with_port(request("POST", "/start", H + "Content-Type: application/json\r\nContent-Length: 40\r\n",
                                 R"({"name":)")));
  // Headers that never end.
  Conn endless_head(port_);
  ASSERT_TRUE(endless_head.ok());
  endless_head.send(with_port("POST /status HTTP/1.1\r\n" + H + "X-Slow: "));
  // A chunked body that trickles in without end.
  Conn trickle(port_);
  ASSERT_TRUE(trickle.ok());
  trickle.send(with_port(request("POST", "/status", H + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // Bounded, so that a server that never cuts it off fails the test instead of hanging it.
    for (int k = 0; k < 600 && !done; ++k) {
      if (!trickle.send("1\r\n \r\n")) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  struct JoinOnExit {
    std::atomic<bool>& done;
    std::thread& t;
    ~JoinOnExit() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join_on_exit{done, sender};

  // Meanwhile the service answers.
  for (int k = 0; k < 5; ++k) {
    auto r = alive();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kAlive);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(exchange(post("/status", R"({"name":"redis"})")).body, "uninitialized");

  auto r = stalled.read(60s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: timed out"));
  r = trickle.read(60s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: timed out"));
  EXPECT_TRUE(trickle.closed_by_peer(10s));
  EXPECT_TRUE(endless_head.closed_by_peer(60s));

  EXPECT_EQ(alive().body, kAlive);
  EXPECT_EQ(exchange(post("/status", R"({"name":"all"})")).body, kAllUninitialized);
}

TEST_F(OrvikBusWire, RefusesFramingAndAddressesItCannotTrust) {
  for (const auto& c : framing_cases()) expect_refusal(port_, c);
  // The plain chunked request was the only one a handler saw.
  std::string log = bus_->log_text();
  auto first = log.find("received status query request");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("received status query request", first + 1), std::string::npos) << log;
}

TEST_F(OrvikBusWire, DecodesEveryContentCoding) {
  for (const auto& c : coding_cases()) expect_answer(port_, c);
}

// Connections that end half-way or never begin cost the service nothing it cannot take back.
TEST_F(OrvikBusWire, HalfClosedAndSilentConnections) {
  const std::string H = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";

  // A whole request, then the client's end of the connection closes: the answer still arrives.
  Conn whole(port_);
  whole.send(request("POST", "/status", H + json + "Content-Length: 16\r\n", R"({"name":"redis"})"));
  whole.shutdown_send();
  auto r = whole.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "uninitialized");
  EXPECT_TRUE(whole.closed_by_peer());

  // Closed in the middle of the body: refused as incomplete.
  Conn half_body(port_);
  half_body.send(request("POST", "/start", H + json + "Content-Length: 40\r\n", R"({"name":)"));
  half_body.shutdown_send();
  r = half_body.read();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: A payload reached EOF, but is not complete."));
  EXPECT_TRUE(half_body.closed_by_peer());

  // Closed in the middle of the head: no answer, the connection ends.
  Conn half_head(port_);
  half_head.send("POST /status HTTP/1.1\r\n" + H + "Content-Ty");
  half_head.shutdown_send();
  r = half_head.read();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(half_head.closed_by_peer());

  // Connected and silent: the service hangs up by itself, and answers others meanwhile.
  std::vector<std::unique_ptr<Conn>> silent;
  for (int k = 0; k < 20; ++k) silent.push_back(std::make_unique<Conn>(port_));
  EXPECT_EQ(alive().body, kAlive);
  for (auto& c : silent) EXPECT_TRUE(c->closed_by_peer(60s));

  // Nothing reached a handler but the whole request.
  std::string log = bus_->log_text();
  EXPECT_EQ(log.find("received start request"), std::string::npos) << log;
  EXPECT_EQ(exchange(post("/status", R"({"name":"all"})")).body, kAllUninitialized);
}

// Requests sent together and then the client's leaving, all in the kernel before the program reads any of
// it (the program is held stopped meanwhile): the first request runs and is answered on the half-closed
// connection; none sent behind it starts, however much was sent.
TEST_F(OrvikBusWire, RequestsSentBehindTheFirstDoNotStartOnceTheClientHasLeft) {
  const std::string H = "Host: 127.0.0.1:{port}\r\n";
  const std::string modify = R"({"name":"redis","field":"port","value":"1"})";
  std::string modify_flood;
  for (int k = 0; k < 8; ++k)
    modify_flood += request("POST", "/modify",
                            H + "X-Pad: " + std::string(4000, 'a') +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(modify.size()) + "\r\n",
                            modify);
  struct Case {
    std::string what;
    std::string sent;
    std::string answer;      // the first request's
    std::string not_run;     // what a handler of a later request logs on entry
  };
  const std::vector<Case> cases{
      {"stop then start", post("/stop", R"({"name":"redis"})") + post("/start", R"({"name":"redis"})"), "",
       "received start request"},
      {"status then a flood of modifies", post("/status", R"({"name":"redis"})") + modify_flood, "uninitialized",
       "received modify request"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    replace_all(c.sent, "{port}", std::to_string(port_));
    ASSERT_EQ(::kill(bus_->pid(), SIGSTOP), 0);
    Conn client(port_);
    const bool sent = client.ok() && client.send(c.sent);
    client.shutdown_send();
    ASSERT_EQ(::kill(bus_->pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    RawResponse r = client.read(60s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_peer(10s));
    EXPECT_EQ(bus_->log_text().find(c.not_run), std::string::npos);
  }
  EXPECT_EQ(exchange(post("/status", R"({"name":"all"})")).body, kAllUninitialized);
}

// The program under a descriptor limit of `limit` (hard and soft) from its start, on a root of its own.
// `wrapper_dir` holds the script that lowers it.
std::unique_ptr<BusProgram> bus_under_limit(const orvik::testing::TempRoot& wrapper_dir, std::size_t limit) {
  const auto wrapper = wrapper_dir.base() / "orvik_bus_low_limit";
  write_text(wrapper, "#!/bin/sh\nulimit -Sn " + std::to_string(limit) + " && ulimit -Hn " + std::to_string(limit) +
                          " && exec '" + std::string(ORVIK_BUS_PROGRAM) + "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  return std::make_unique<BusProgram>(wrapper, "");
}

// Under a low descriptor limit, a crowd of silent connections larger than it: the program holds no more than
// its bound; the crowd's connections, idle, make room for new clients (the one idle longest first), so a new
// client is served, also with what needs descriptors of the program's own (a log read from its file), and
// the program never runs out of descriptors.
TEST(OrvikBusDescriptors, ConnectionsStayBelowTheDescriptorLimit) {
  constexpr std::size_t kLimit = 512;
  constexpr int kCrowd = 700;
  orvik::testing::TempRoot wrapper_dir;
  auto bus = bus_under_limit(wrapper_dir, kLimit);
  ASSERT_TRUE(bus->start());
  const std::uint16_t port = bus->port();
  const std::string log_line = "a line of the redis log\n";
  write_text(bus->root() / "runtime" / "redis" / "redis.log", log_line);
  const std::string alive = request("GET", "/alive", "Host: localhost\r\n");

  std::vector<std::unique_ptr<Conn>> crowd;
  for (int k = 0; k < kCrowd; ++k) {
    crowd.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(crowd.back()->ok()) << k;
  }
  // The last of the crowd asks at once: it is served once the silent ones before it have made room.
  ASSERT_TRUE(crowd.back()->send(alive));
  EXPECT_EQ(crowd.back()->read(60s).body, kAlive);
  EXPECT_NE(bus->log_text().find("connections, its bound; new ones take the place of idle ones"), std::string::npos)
      << bus->log_text();

  struct Ask {
    std::string what;
    std::string sent;
    std::string body;
  };
  const std::vector<Ask> asks{
      {"alive", alive, kAlive},
      {"logs", json_post("/logs", R"({"name":"redis","lines":5})", port), log_line},
      {"status all", json_post("/status", R"({"name":"all"})", port), kAllUninitialized},
  };
  for (const auto& a : asks) {
    SCOPED_TRACE(a.what);
    Conn client(port);
    ASSERT_TRUE(client.ok() && client.send(a.sent));
    RawResponse r = client.read(60s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, a.body);
  }
  // The program never took more connections than the limit leaves room for.
  std::size_t descriptors = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(bus->pid()) + "/fd")) {
    (void)entry;
    ++descriptors;
  }
  EXPECT_LE(descriptors, kLimit - orvik::api::kDescriptorReserve / 2);
  EXPECT_EQ(bus->log_text().find("cannot accept a connection"), std::string::npos);
}

// At the connection bound, held by clients that each ask /alive now and then: a new client is answered at
// once, in the place of the connection idle longest, and the others stay open. (Without that, the new
// client would wait for as long as the holders keep asking.)
TEST(OrvikBusDescriptors, ANewClientAtTheBoundTakesThePlaceOfTheConnectionIdleLongest) {
  constexpr std::size_t kLimit = 400;
  const std::size_t bound = orvik::api::connection_bound(kLimit);
  orvik::testing::TempRoot wrapper_dir;
  auto bus = bus_under_limit(wrapper_dir, kLimit);
  ASSERT_TRUE(bus->start());
  const std::uint16_t port = bus->port();
  const std::string alive = request("GET", "/alive", "Host: localhost\r\n");

  // Each holder served once, in order: the first is idle longest.
  std::vector<std::unique_ptr<Conn>> holders;
  for (std::size_t k = 0; k < bound; ++k) {
    holders.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(holders.back()->ok() && holders.back()->send(alive)) << k;
    ASSERT_EQ(holders.back()->read(60s).body, kAlive) << k;
  }
  Conn fresh(port);
  ASSERT_TRUE(fresh.ok() && fresh.send(alive));
  // The holders keep asking, well within the keep-alive time, until the new client has its answer.
  int rounds = 0;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (fresh.peek_status(2s) == 0 && std::chrono::steady_clock::now() < give_up) {
    ++rounds;
    for (auto& h : holders)
      if (h->send(alive)) (void)h->read(10s);
  }
  EXPECT_EQ(fresh.read(1s).body, kAlive) << "the new client was not answered at the bound";
  // One holder made room; the others are served as before.
  std::vector<std::size_t> closed;
  for (std::size_t k = 0; k < holders.size(); ++k)
    if (!holders[k]->send(alive) || holders[k]->read(10s).body != kAlive) closed.push_back(k);
  ASSERT_EQ(closed.size(), 1u);
  if (rounds == 0) {
    EXPECT_EQ(closed.front(), 0u) << "not the connection idle longest";
  }
}

// A client that sends request after request on a connection and reads no answer: its socket is small on
// both sides, so the program soon holds an answer it cannot send and the requests behind it.
class Unread {
 public:
  explicit Unread(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return connected_; }
  // Sends `first`, then `request` again and again until the connection takes no more: the program no longer
  // reads it. False when the connection failed.
  bool fill(const std::string& first, const std::string& request) {
    if (::send(fd_.get(), first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) return false;
    for (;;) {
      const ssize_t n = ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  // Still open on the program's side: nothing but answers has arrived.
  bool open() const {
    pollfd p{fd_.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  orvik::UniqueFd fd_;
  bool connected_ = false;
};

// Many connections whose clients never read their small answers (404s, held by the program while it cannot
// send them, with the requests behind them; a head of nearly the largest size first, which the read buffer
// grows to take): what each costs, at the program's connection bound, keeps the whole service under 512 MiB.
TEST(OrvikBusMemory, UnreadSmallAnswersStayWithinTheMemoryBound) {
  constexpr std::size_t kClients = 400;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, kClients + 64) << "too few descriptors for the clients";

  BusProgram bus(ORVIK_BUS_PROGRAM, "");
  ASSERT_TRUE(bus.start());
  const long rest = orvik::testing::resident_kib(bus.pid());
  ASSERT_GT(rest, 0);

  const std::string pad = "X-Pad: " + std::string(7900, 'p') + "\r\n";  // below the limit of one line
  const std::string large = request("GET", "/nothing", "Host: localhost\r\n" + pad + pad);
  // Long enough that the program's answers fill its socket well before a connection's 1000 requests.
  const std::string asked = request("GET", "/nothing", "Host: localhost\r\nX-Pad: " + std::string(256, 'p') + "\r\n");
  std::vector<std::unique_ptr<Unread>> clients;
  for (std::size_t k = 0; k < kClients; ++k) {
    clients.push_back(std::make_unique<Unread>(bus.port()));
    ASSERT_TRUE(clients.back()->ok()) << k;
    ASSERT_TRUE(clients.back()->fill(large, asked)) << k;
  }
  const long held = orvik::testing::resident_kib(bus.pid());
  // Measured while every connection still held its answer (the write time-out had not ended any).
  std::size_t open = 0;
  for (auto& c : clients) open += c->open() ? 1 : 0;
  ASSERT_EQ(open, kClients);

  const double per_connection = static_cast<double>(held - rest) / kClients;
  const std::size_t bound = orvik::api::connection_bound(1 << 16);
  const double at_bound_mib =
      (rest + per_connection * bound) / 1024.0 + static_cast<double>(orvik::api::kWaitingAnswerBytesLimit >> 20);
  std::cout << "resident " << rest << " KiB at rest, " << per_connection << " KiB a connection, " << at_bound_mib
            << " MiB at the bound of " << bound << "\n";
  EXPECT_LT(at_bound_mib, 512.0) << rest << " KiB at rest, " << per_connection << " KiB a connection, bound "
                                 << bound;
}

}  // namespace
