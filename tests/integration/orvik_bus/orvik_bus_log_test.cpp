// What requests leave in the real orvik_bus's log: a long text in any field of any route, and in whatever a
// refusal quotes, shows as one bounded line, while short texts keep their usual wording. So does whatever a
// component or a program on a component's port answers.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/path_text.h"
#include "fixtures/bus_program.h"
#include "support/files.h"
#include "support/ports.h"

namespace {

using namespace orvik::testing;
using orvik::kLoggedTextLimit;

// Bytes of a log line besides its one text from outside: the stamp, the level and the wording around it.
constexpr std::size_t kWording = 256;

const std::string kLong(4000, 'A');
const std::string kShown = std::string(kLoggedTextLimit, 'A');

struct Case {
  std::string what;
  std::string path;
  std::string body;
  httplib::Headers headers;  // the content type is "application/json" unless they name one
  int status;
  std::string logged;  // a line that holds this, "" for none asked
};

std::vector<Case> cases() {
  const std::string cut = "\"... (4000 bytes)";
  // The refusal's message quotes the string; the log shows the first bytes of the message, its escaped
  // quote counted as written.
  const std::string flag_head = "invalid type: string \"";
  const std::size_t flag_error = flag_head.size() + kLong.size() + std::string("\", expected a boolean").size();
  return {
      {"status name", "/status", named(kLong), {}, 403,
       "received status query request for Json(StatusAPIResquestBody { name: \"" + kShown + cut + " })"},
      {"start name", "/start", named(kLong), {}, 403,
       "received start request for Json(StartAPIResquestBody { name: \""},
      {"stop name", "/stop", named(kLong), {}, 403, "received stop request for Json(StartAPIResquestBody { name: \""},
      {"logs name", "/logs", named(kLong), {}, 403, "received logs request for Json(LogAPIRequestBody { name: \""},
      {"uninstall name", "/uninstall", named(kLong), {}, 403,
       "received uninstall request for Json(UninstallAPIResquestBody { name: \""},
      {"reinitialize name", "/reinitialize", named(kLong), {}, 403,
       "received reintialize request for Json(ReinitAPIResquestBody { name: \""},
      {"reinitialize version", "/reinitialize", named("redis", ",\"version\":\"" + kLong + "\""), {}, 500,
       "version: Some(\"" + kShown + cut + "),"},
      {"reconfigure name", "/reconfigure", named(kLong), {}, 403, "received reconfigure request for Json("},
      {"reconfigure file_path", "/reconfigure", named("redis", ",\"file_path\":\"/" + kLong + "\""), {}, 500,
       "file_path: Some(\"/" + kShown.substr(1) + "\"... (4001 bytes)) })"},
      {"modify name", "/modify", modify_body(kLong, "host", "h"), {}, 403, "received modify request for Json("},
      {"modify field", "/modify", modify_body("redis", kLong, "h"), {}, 500, "received modify request for Json("},
      {"modify unparsed port", "/modify", modify_body("redis", "port", kLong), {}, 500,
       "failed to parse port value " + kShown + "... (4000 bytes)"},
      {"modify value", "/modify", modify_body("redis", "host", kLong), {}, 500,
       "field: \"host\", value: \"" + kShown + cut + " })"},
      {"clean with a body", "/clean", kLong, {}, 200, ""},
      // Refusals.
      {"a string for a flag", "/reinitialize", named("redis", ",\"force\":\"" + kLong + "\""), {}, 409,
       "INFO - Deserialize(Error(\"invalid type: string \\\"" + kShown.substr(flag_head.size() + 1) + "\"... (" +
           std::to_string(flag_error) + " bytes), line: 1, column: "},
      {"a string for a count", "/logs", named("redis", ",\"lines\":\"" + kLong + "\""), {}, 409,
       "INFO - Deserialize(Error(\"invalid type: string \\\""},
      {"a string for a count, array form", "/logs", "[\"redis\",\"" + kLong + "\"]", {}, 409,
       "INFO - Deserialize(Error(\"invalid type: string \\\""},
      {"a content type", "/status", named("redis"), {{"Content-Type", kLong}}, 409, "INFO - ContentType"},
      {"a host", "/status", named("redis"), {{"Host", kLong}}, 403, ""},
      {"an origin", "/status", named("redis"), {{"Origin", "http://" + kLong}}, 403, ""},
      {"an unknown route", "/" + kLong, named("redis"), {}, 404, ""},
      {"an unknown header", "/status", named("redis"), {{"X-Note", kLong}}, 200, ""},
  };
}

// Short texts as ever.
TEST(OrvikBusLog, ShortTextsKeepTheirWording) {
  BusProgram bus(ORVIK_BUS_PROGRAM, "");
  ASSERT_TRUE(bus.start());
  EXPECT_EQ(bus.post("/modify", modify_body("redis", "host", R"(h\"1)")).status, 500);  // no host
  EXPECT_EQ(bus.post("/reinitialize", named("redis", ",\"force\":\"yes\"")).status, 409);
  EXPECT_EQ(bus.post("/status", named("a\\u001bb\\u0085c")).status, 403);
  bus.kill_program();
  const std::string log = bus.log_text();
  for (const std::string& line : {
           std::string("TRACE - received modify request for Json(ModifyAPIResquestBody { name: \"redis\", ") +
               R"(field: "host", value: "h\"1" }))",
           std::string(R"(INFO - Deserialize(Error("invalid type: string \"yes\", expected a boolean", )") +
               "line: 1, column: ",
           std::string(R"(received status query request for Json(StatusAPIResquestBody { name: "a\u{1b}b\u{85}c" }))"),
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A 4 000-byte text in each field of each route and in each refusal: every line it leaves holds at most the
// bound of it, and the text is never logged whole.
TEST(OrvikBusLog, ALongTextLeavesLinesWithinTheBound) {
  BusProgram bus(ORVIK_BUS_PROGRAM, "");
  ASSERT_TRUE(bus.start());
  httplib::Client client("127.0.0.1", bus.port());
  client.set_read_timeout(std::chrono::seconds(120));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::size_t before = bus.log_text().size();
    httplib::Headers headers = c.headers;
    if (!headers.count("Content-Type")) headers.emplace("Content-Type", "application/json");
    auto answer = client.Post(c.path.c_str(), headers, c.body, "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // The handler and the refusal log before they answer.
    const std::string added = bus.log_text().substr(before);
    EXPECT_EQ(added.find(kShown + "A"), std::string::npos) << "more than the bound of the text";
    std::istringstream lines(added);
    std::size_t longest = 0;
    bool found = c.logged.empty();
    for (std::string line; std::getline(lines, line);) {
      longest = std::max(longest, line.size());
      found = found || line.find(c.logged) != std::string::npos;
    }
    EXPECT_LE(longest, kLoggedTextLimit + kWording) << added.substr(0, 300);
    EXPECT_TRUE(found) << c.logged.substr(0, 200) << "\nnot in\n" << added.substr(0, 300);
  }
}

// Texts whose escapes take six times their size (ESC as \u{1b}, U+0085 as \u{85}) in every text field of every
// route at once: the request's line holds at most the bound of each text as written, and its wording.
TEST(OrvikBusLog, EscapesNeverTakeALinePastItsBound) {
  std::string escs, c1s;  // 600 ESC as JSON writes them, 640 U+0085
  for (int i = 0; i < 600; ++i) escs += "\\u001b";
  for (int i = 0; i < 640; ++i) c1s += "\xc2\x85";
  struct Row {
    std::string path, body;
    std::size_t texts;
    std::string logged;
    int status = 403;  // a name no route serves
  };
  const std::vector<Row> rows{
      {"/status", named(escs), 1, "received status query request for Json(StatusAPIResquestBody { name: \"\\u{1b}"},
      {"/start", named(c1s), 1, "received start request for Json(StartAPIResquestBody { name: \"\\u{85}"},
      {"/stop", named(escs), 1, "received stop request for Json("},
      {"/logs", named(c1s), 1, "received logs request for Json("},
      {"/uninstall", named(escs), 1, "received uninstall request for Json("},
      // A body holds 4 096 bytes: 600 ESC (six bytes each in JSON) in more than one field do not fit.
      {"/reinitialize", named(c1s, ",\"version\":\"" + c1s + "\""), 2, "received reintialize request for Json("},
      {"/reconfigure", named(c1s, ",\"file_path\":\"" + c1s + "\""), 2, "received reconfigure request for Json(",
       500},
      {"/modify", modify_body(c1s, c1s, c1s), 3, "received modify request for Json("},
  };
  BusProgram bus(ORVIK_BUS_PROGRAM, "");
  ASSERT_TRUE(bus.start());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const std::size_t before = bus.log_text().size();
    EXPECT_EQ(bus.post(r.path, r.body).status, r.status);
    const std::string added = bus.log_text().substr(before);
    std::istringstream lines(added);
    std::size_t longest = 0;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      longest = std::max(longest, line.size());
      found = found || line.find(r.logged) != std::string::npos;
    }
    EXPECT_TRUE(found) << added.substr(0, 300);
    EXPECT_LE(longest, r.texts * kLoggedTextLimit + kWording) << added.substr(0, 300);
    EXPECT_EQ(added.find('\x1b'), std::string::npos);
  }
}

// ---- answers from outside ----

// The stamp of the service's lines that outside answers below forge; no line of the log or the output may
// begin with it.
const std::string kForgedStamp = "1999-12-31";
// The longest line an outside answer may leave: one bounded text of it and the wording around.
constexpr std::size_t kAnswerLineBound = 2048;

// Every line of `text` (a log's or the output's new part) is one of the service's: no longer than the bound,
// no control character but the line end, none beginning with the forged stamp.
void expect_service_lines(const std::string& text, const std::string& what) {
  SCOPED_TRACE(what);
  std::size_t longest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    longest = std::max(longest, line.size());
    EXPECT_NE(line.rfind(kForgedStamp, 0), 0u) << "a forged line";
    const bool raw = std::any_of(line.begin(), line.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\t') || u == 0x7F;
    });
    EXPECT_FALSE(raw) << "a raw control character in " << orvik::logged_text(line, 200);
  }
  EXPECT_LE(longest, kAnswerLineBound);
}

class OutsideAnswers : public StackBusTest {
 protected:
  // What the log and the output gained since `log_from` and `out_from`, each checked.
  void expect_service_lines_since(std::size_t log_from, std::size_t out_from) const {
    expect_service_lines(bus->log_text().substr(log_from), "log");
    expect_service_lines(bus->stdout_text().substr(out_from), "output");
  }
};

// A program listening on the port of a Redis that is installed but stopped would answer the status check's
// client with 16 MiB holding a line feed, ESC, BEL and a line shaped like the service's: the check reads
// "stopped" without asking it (it is not our server), and its log lines stay within the bound.
TEST_F(OutsideAnswers, ASquatOnTheRedisPortLeavesOneBoundedLine) {
  ASSERT_TRUE(bus->start());
  const Answer installed = post("/reinitialize", named("redis", R"(,"force":true)"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  const std::string forged = "\x1b[2K\x07\n" + kForgedStamp + " 23:59:59 UTC: ERROR - forged by the squatter\n";
  // A bulk string: the client takes any byte in it.
  const std::string bulk = forged + std::string(std::size_t{16} << 20, '.');
  AnsweringListener squat(ports.redis, "$" + std::to_string(bulk.size()) + "\r\n" + bulk + "\r\n");
  ASSERT_TRUE(squat.ok());
  const std::size_t log_from = bus->log_text().size(), out_from = bus->stdout_text().size();
  EXPECT_EQ(status("redis"), "stopped");
  EXPECT_EQ(squat.asked(), 0) << "the client asked another program's listener";
  const std::string log = bus->log_text().substr(log_from);
  EXPECT_EQ(log.find("forged by the squatter"), std::string::npos) << log;
  expect_service_lines_since(log_from, out_from);
}

// The core application answers the run request with an error whose message holds CR, ESC, BEL and a line
// shaped like the service's: within the bound of its answer the message is logged bounded and escaped, past it
// the answer is not read. Either way the start warns (a failed exchange) and succeeds.
TEST_F(OutsideAnswers, TheCoreApplicationsLoudRunAnswerLeavesOneBoundedLine) {
  ASSERT_TRUE(bus->start());
  const Answer installed = post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0","force":true)"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  struct Case {
    std::string what;
    std::size_t message_bytes;
    std::string warned;  // the warning holds this
  };
  const std::vector<Case> cases{
      {"within the answer's bound", 900 << 10,
       R"(errors: Some(["\r\u{1b}[2K\u{7}\n)" + kForgedStamp + " 23:59:59 UTC: ERROR - forged by the application\\n"},
      {"past it", 4 << 20, "the answer is longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(root() / "assets/orvik-core/steer.json",
               R"({"graphql":"loud_error","graphql_error_bytes":)" + std::to_string(c.message_bytes) + "}");
    const std::size_t log_from = bus->log_text().size(), out_from = bus->stdout_text().size();
    const Answer started = post("/start", named("orvik-core"));
    EXPECT_EQ(started.status, 200) << started.body.substr(0, 300);
    const std::string log = bus->log_text().substr(log_from);
    const std::size_t warning = log.find("WARN - error when running server GraphQLError { ");
    ASSERT_NE(warning, std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find(c.warned, warning), std::string::npos) << log.substr(warning, 600);
    expect_service_lines_since(log_from, out_from);
    const Answer stopped = post("/stop", named("orvik-core"));
    ASSERT_EQ(stopped.status, 200) << stopped.body;
  }
}

// The core application answers the run request with an error list nested 100 000 deep, well within the
// answer's bound: the answer is refused while it is read, so the service survives, the start warns (a failed
// exchange) and succeeds, and the service answers on.
TEST_F(OutsideAnswers, TheCoreApplicationsDeepRunAnswerIsRefusedWhileRead) {
  ASSERT_TRUE(bus->start());
  const Answer installed = post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0","force":true)"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  write_text(root() / "assets/orvik-core/steer.json", R"({"graphql":"deep_errors","graphql_error_depth":100000})");
  const std::size_t log_from = bus->log_text().size(), out_from = bus->stdout_text().size();
  const Answer started = post("/start", named("orvik-core"));
  EXPECT_EQ(started.status, 200) << started.body.substr(0, 300);
  EXPECT_EQ(bus->get("/alive").status, 200) << "the service died";
  const std::string log = bus->log_text().substr(log_from);
  EXPECT_NE(log.find("WARN - error when running server GraphQLError { message: \"unreadable response: nested deeper "
                     "than 128 levels\", errors: None }"),
            std::string::npos)
      << log.substr(0, 2000);
  expect_service_lines_since(log_from, out_from);
  EXPECT_EQ(status("orvik-core"), "running");
  const Answer stopped = post("/stop", named("orvik-core"));
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

}  // namespace
