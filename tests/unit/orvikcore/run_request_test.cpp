// The run request's body and judgement, and both exchanges against a real HTTP server on 127.0.0.1.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/path_text.h"
#include "common/secret.h"
#include "logging/log.h"
#include "orvikcore/manager.h"
#include "orvikcore/run_request.h"

using namespace orvik;
using namespace orvik::orvikcore;

namespace {

// Gives every field the body reads its own value, so each JSON key can be traced to its source.
// The password holds an embedded quote to prove the body escapes it. The password and token are
// later searched for in logs and debug text to prove they never leak.
OrvikCoreConfig sample() {
  OrvikCoreConfig c = default_core_config();
  c.dbuser = "u1";
  c.dbpassword = "pw-secret\"1";
  c.dbname = "db1";
  c.dbhost = "dbhost1";
  c.dbport = 5433;
  c.mqtt_port = 1884;
  c.mqtt_mask_port = 1885;
  c.ota_url = "ota1";
  c.ota_token = "tok-secret";
  c.app_url = "app1";
  c.report_server = "https://rep.example";
  c.report_data_port = 4300;
  c.record_cabinet_data = true;
  return c;
}

// An HTTP server on a free loopback port with one handler per path.
class Server {
 public:
  // Binds a free loopback port before listening on a background thread, then spins until the
  // server is running. Without that wait, a test could connect before the server accepts.
  Server() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops the server before joining, because listen_after_bind only returns once stop is called.
  // Joining first would hang forever.
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  // Handlers are registered through this reference after the constructor has already started
  // listening.
  httplib::Server& srv() { return srv_; }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// The body is one line of JSON: the document as an escaped query string, then the input keys in a
// fixed order. dbStorage repeats dbname, and mqttHost repeats dbhost.
TEST(CoreRunRequest, DocumentAndBody) {
  // The fixed length and the leading newline with indentation pin the document text exactly as it
  // is sent.
  EXPECT_EQ(kRunApplicationDocument.size(), 139u);
  EXPECT_EQ(kRunApplicationDocument.substr(0, 14), "\n            m");
  const OrvikCoreConfig c = sample();
  std::string body = run_request_body(c);
  // The document's own newlines must appear escaped inside the query string, never raw.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  const std::string expected_input =
      R"({"dbUsername":"u1","dbPassword":"pw-secret\"1","dbName":"db1","dbHost":"dbhost1","dbPort":5433,)"
      R"("dbStorage":"db1","mqttPort":1884,"maskMqttPort":1885,"mqttHost":"dbhost1","otaUrl":"ota1",)"
      R"("otaAccessToken":"tok-secret","appUrl":"app1","reportServer":"https://rep.example","reportDataPort":4300,)"
      R"("recordCabinetData":true})";
  // Assigning a std::string to nlohmann::json makes a JSON string, so dump() yields the quoted,
  // escaped form the body must contain.
  nlohmann::json q = std::string(kRunApplicationDocument);
  EXPECT_EQ(body, R"({"query":)" + q.dump() + R"(,"variables":{"input":)" + expected_input + "}}");
}

// When the optionals are unset, the body falls back to built_in_report_server(), port 4220 and
// recordCabinetData false. A report server of only blanks counts as unset, but one with
// surrounding blanks is sent as it is, untrimmed.
TEST(CoreRunRequest, ReportServerAndDefaults) {
  OrvikCoreConfig c = sample();
  c.report_server.reset();
  c.report_data_port.reset();
  c.record_cabinet_data.reset();
  auto in = nlohmann::json::parse(run_request_body(c))["variables"]["input"];
  EXPECT_EQ(in["reportServer"], built_in_report_server());
  EXPECT_EQ(in["reportDataPort"], 4220);
  EXPECT_EQ(in["recordCabinetData"], false);
  c.report_server = "   ";
  in = nlohmann::json::parse(run_request_body(c))["variables"]["input"];
  EXPECT_EQ(in["reportServer"], built_in_report_server());
  c.report_server = " https://r.example ";
  in = nlohmann::json::parse(run_request_body(c))["variables"]["input"];
  EXPECT_EQ(in["reportServer"], " https://r.example ");
}

// The debug form replaces the password with kMask and must not contain the token either, while the
// other fields stay readable.
TEST(CoreRunRequest, DebugFormMasksSecrets) {
  std::string d = run_vars_debug(sample());
  EXPECT_EQ(d.find("pw-secret"), std::string::npos) << d;
  EXPECT_EQ(d.find("tok-secret"), std::string::npos) << d;
  // rfind(prefix, 0) == 0 is the starts-with idiom: searching backwards from position 0 can only
  // match at the start.
  EXPECT_EQ(d.rfind("RunServerVars { input: RunApplicationInput { dbUsername: \"u1\", dbPassword: \"" +
                        std::string(kMask) + "\", dbName: \"db1\"", 0), 0u) << d;
  EXPECT_NE(d.find("reportDataPort: 4300, recordCabinetData: true } }"), std::string::npos) << d;
}

TEST(CoreRunRequest, Endpoints) {
  OrvikCoreConfig c = sample();
  c.port = 3000;
  EXPECT_EQ(endpoints(c).alive, "http://127.0.0.1:3000/alive");
  EXPECT_EQ(endpoints(c).graphql, "http://127.0.0.1:3000/graphql");
  c.use_ssl = true;
  c.server_name = "S";
  c.port = 8443;
  EXPECT_EQ(endpoints(c).alive, "https://S:8443/alive");
  EXPECT_EQ(endpoints(c).graphql, "https://S:8443/graphql");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(599), "599");
}

// Applied needs a success status, a data object holding runApplication true once, and errors
// absent, null or empty; 201 counts as success. A false value, null data or missing data means
// Refused. Everything else means Failed: a missing or non-boolean field, duplicate keys, data that
// is not an object, non-empty errors, status 500 or 302, or a body that is not a JSON object.
// Non-empty errors win even over null data.
TEST(CoreRunRequest, Judgement) {
  using K = RunAnswer::Kind;
  struct Case {
    int status;
    const char* body;
    K kind;
  } cases[] = {
      {200, R"({"data":{"runApplication":true}})", K::Applied},
      {200, R"({"data":{"runApplication":true,"other":1}})", K::Applied},
      {201, R"({"data":{"runApplication":true},"errors":null})", K::Applied},
      {200, R"({"data":{"runApplication":true},"errors":[]})", K::Applied},
      {200, R"({"data":{"runApplication":false}})", K::Refused},
      {200, R"({"data":null})", K::Refused},
      {200, R"({})", K::Refused},
      {200, R"({"data":{}})", K::Failed},
      {200, R"({"data":{"runApplication":"yes"}})", K::Failed},
      {200, R"({"data":{"runApplication":true,"runApplication":true}})", K::Failed},
      {200, R"({"data":{"runApplication":true},"data":{}})", K::Failed},
      {200, R"({"data":{},"data":{"runApplication":true}})", K::Failed},
      {200, R"({"data":[true]})", K::Failed},
      {200, R"({"data":null,"errors":[{"message":"bad input"}]})", K::Failed},
      {200, R"({"data":{"runApplication":true},"errors":[{"message":"x"}]})", K::Failed},
      {500, R"({"data":{"runApplication":true}})", K::Failed},
      {302, "", K::Failed},
      {200, "not json", K::Failed},
      {200, "[1]", K::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_run_answer(c.status, c.body).kind, c.kind) << c.status << " " << c.body;
  // The error form quotes each message with its quotes intact.
  EXPECT_NE(judge_run_answer(200, R"({"errors":[{"message":"bad input"}]})").error_debug.find("\"bad input\""),
            std::string::npos);
  // Two data objects: the reader refuses the answer, naming the name, before anything looks into it.
  EXPECT_NE(judge_run_answer(200, R"({"data":{"runApplication":true},"data":{}})")
                .error_debug.find("unreadable response: duplicate field `data`"),
            std::string::npos);
}

// The application decides what its errors say: their messages show escaped, each one bounded, and no more of
// them than fill one bound (the others counted).
TEST(CoreRunRequest, ErrorsShowBoundedAndEscaped) {
  // Ten thousand short messages cannot all fit in one bound, so the ones left over must be counted
  // rather than shown.
  nlohmann::json many = {{"errors", nlohmann::json::array()}};
  for (int i = 0; i < 10000; ++i) many["errors"].push_back({{"message", "e" + std::to_string(i)}});
  // A carriage return, an escape sequence, a bell and a newline, followed by 100 000 characters.
  // The controls must show escaped and the length must be cut.
  const std::string loud = "\r\x1b[2K\x07\n" + std::string(100000, 'x');
  struct Case {
    std::string what;
    std::string body;
    std::string shown;  // the error form holds this
  } cases[] = {
      {"a long message with controls", nlohmann::json{{"errors", {{{"message", loud}}}}}.dump(),
       R"(errors: Some(["\r\u{1b}[2K\u{7}\nxxx)"},
      {"many messages", many.dump(), R"(, "e1", "e2", )"},
      {"a long error without a message", nlohmann::json{{"errors", {{{"code", loud}}}}}.dump(),
       R"(errors: Some(["{\"code\":\"\\r\\u001b[2K\\u0007\\nxxx)"},
      {"errors that are no list", nlohmann::json{{"errors", loud}}.dump(), R"(errors: Some(["\"\\r\\u001b)"},
  };
  for (const Case& c : cases) {
    const RunAnswer a = judge_run_answer(200, c.body);
    EXPECT_EQ(a.kind, RunAnswer::Kind::Failed) << c.what;
    EXPECT_NE(a.error_debug.find(c.shown), std::string::npos) << c.what << ": " << a.error_debug.substr(0, 300);
    // However long or numerous the errors, the whole error form stays within three times
    // kLoggedTextLimit.
    EXPECT_LE(a.error_debug.size(), 3 * kLoggedTextLimit) << c.what;
    // No raw escape byte may survive into the text that gets logged.
    EXPECT_EQ(a.error_debug.find('\x1b'), std::string::npos) << c.what;
  }
  const RunAnswer counted = judge_run_answer(200, many.dump());
  // Messages that were not shown are summarised by a count ending in " more)" just before the list
  // closes.
  EXPECT_NE(counted.error_debug.find(" more)]) }"), std::string::npos) << counted.error_debug;
}

// An answer nested deeper than the reader's bound is refused while it is read, wherever the depth is: a
// failed exchange that names the bound; one level less is read and judged as ever. 100 000 levels of errors
// once exhausted the stack when they were written out.
TEST(CoreRunRequest, DeepAnswersAreRefusedWhileRead) {
  // Builds an array nested the given number of levels deep, as that many opening brackets followed
  // by as many closing ones.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string refused = "unreadable response: nested deeper than 128 levels";
  struct Case {
    std::string what;
    std::string body;
    std::string shown;  // the error form holds this
  };
  // Depth counts from the top object: 127 arrays under errors plus the answer object make 128
  // levels, which is read and judged. 128 arrays make 129 levels and are refused, whether the
  // depth sits in errors, in a message or in data.
  const std::vector<Case> cases = {
      {"errors 127 deep, 128 with the answer", R"({"data":null,"errors":)" + nested(127) + "}",
       "the response carries errors"},
      {"errors 128 deep", R"({"data":null,"errors":)" + nested(128) + "}", refused},
      {"errors 100 000 deep", R"({"data":null,"errors":)" + nested(100000) + "}", refused},
      {"an error's message 100 000 deep", R"({"errors":[{"message":)" + nested(100000) + "}]}", refused},
      {"data 100 000 deep", R"({"data":)" + nested(100000) + "}", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunAnswer a = judge_run_answer(200, c.body);
    EXPECT_EQ(a.kind, RunAnswer::Kind::Failed);
    EXPECT_NE(a.error_debug.find(c.shown), std::string::npos) << a.error_debug.substr(0, 300);
    EXPECT_LE(a.error_debug.size(), 3 * kLoggedTextLimit);
  }
}

// self_test sends a GET to /alive. Only the 200 answer passes here, and each refusal carries kind
// Other and the status text. A status of 0 tells the handler to stall.
TEST(CoreRunRequest, SelfTestAnswers) {
  Server s;
  std::atomic<int> status{200};
  s.srv().Get("/alive", [&](const httplib::Request&, httplib::Response& res) {
    // Zero makes the handler wait 1.5 s and then answer 200, longer than the 300 ms limit given
    // below.
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.status = status == 0 ? 200 : status.load();
  });
  OrvikCoreConfig c = sample();
  c.port = s.port();
  log::Capture cap;
  EXPECT_TRUE(self_test(c, std::chrono::seconds(5)).ok());
  EXPECT_TRUE(cap.contains(log::Level::Info, "orvik-core self test ok"));
  // 204 is refused even though it is a success code, and the 302 is not followed.
  for (auto [code, text] : {std::pair{204, "204 No Content"}, {302, "302 Found"}, {503, "503 Service Unavailable"}}) {
    status = code;
    Status st = self_test(c, std::chrono::seconds(5));
    ASSERT_FALSE(st.ok()) << code;
    EXPECT_EQ(st.error().kind, IoErrorKind::Other);
    EXPECT_EQ(st.error().message, std::string("Server responsed with status ") + text);
  }
  // A liveness answer that never comes is bounded.
  status = 0;
  auto t0 = std::chrono::steady_clock::now();
  // A 300 ms limit against a 1500 ms stall must end in failure.
  Status st = self_test(c, std::chrono::milliseconds(300));
  EXPECT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The liveness answer is its status: a body that never ends changes nothing.
TEST(CoreRunRequest, SelfTestDoesNotReadTheBody) {
  Server s;
  std::atomic<int> status{200};
  s.srv().Get("/alive", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      // Returning the write result ends the provider once a write fails.
      return sink.write(block.data(), block.size());  // until the client goes away
    });
  });
  OrvikCoreConfig c = sample();
  c.port = s.port();
  struct Case {
    int status;
    const char* error;  // empty: passes
  } cases[] = {{200, ""}, {503, "Server responsed with status 503 Service Unavailable"}};
  for (const Case& k : cases) {
    status = k.status;
    Status st = self_test(c, std::chrono::seconds(5));
    // An empty error text marks the case that must pass.
    if (*k.error == '\0') {
      EXPECT_TRUE(st.ok()) << k.status << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << k.status;
      EXPECT_EQ(st.error().message, k.error);
    }
  }
}

// Creating and destroying a server yields a port that was just freed, with nothing listening on
// it. The failure names /alive, and the HTTP error is logged in its debug form.
TEST(CoreRunRequest, SelfTestWithoutServer) {
  Server* gone = new Server();
  int port = gone->port();
  delete gone;
  OrvikCoreConfig c = sample();
  c.port = port;
  log::Capture cap;
  Status st = self_test(c, std::chrono::seconds(2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Other);
  EXPECT_NE(st.error().message.find("/alive"), std::string::npos) << st.error().message;
  EXPECT_TRUE(cap.contains("HttpError {"));
}

// run_request POSTs the body to /graphql. Only a Refused answer (false or null data) returns
// InvalidInput. Failed exchanges log "error when running server" and still return ok: a missing
// field, errors, status 500, or a timeout. Every case traces the URL and never logs the password
// or token.
TEST(CoreRunRequest, RunRequestExchange) {
  Server s;
  std::string answer;
  int answer_status = 200;
  std::string got_body, got_type, got_accept;
  // Counts every attempt, including the one that times out.
  int hits = 0;
  s.srv().Post("/graphql", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    got_body = req.body;
    got_type = req.get_header_value("Content-Type");
    got_accept = req.get_header_value("Accept");
    // A 1500 ms stall against the 700 ms limit makes the client give up before the answer arrives.
    if (answer == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.status = answer_status;
    res.set_content(answer == "slow" ? R"({"data":{"runApplication":true}})" : answer, "application/json");
  });
  OrvikCoreConfig c = sample();
  c.port = s.port();

  struct Case {
    const char* answer;
    int status;
    bool ok;
    bool warned;
  } cases[] = {
      {R"({"data":{"runApplication":true}})", 200, true, false},
      {R"({"data":{"runApplication":false}})", 200, false, false},
      {R"({"data":null})", 200, false, false},
      {R"({"data":{}})", 200, true, true},
      {R"({"errors":[{"message":"no"}]})", 200, true, true},
      {R"({"data":{"runApplication":true}})", 500, true, true},
      {"slow", 200, true, true},
  };
  for (const auto& k : cases) {
    answer = k.answer;
    answer_status = k.status;
    log::Capture cap;
    Status st = run_request(c, std::chrono::milliseconds(700));
    EXPECT_EQ(st.ok(), k.ok) << k.answer;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(st.error().message, "failed to reconfigure orvik-core server with params");
    }
    EXPECT_EQ(cap.contains("error when running server "), k.warned) << k.answer << "\n" << cap.all_text();
    EXPECT_TRUE(cap.contains(log::Level::Trace, "orvik-core: start: http://127.0.0.1:" + std::to_string(s.port()) + "/graphql"));
    EXPECT_EQ(cap.all_text().find("pw-secret"), std::string::npos);
    EXPECT_EQ(cap.all_text().find("tok-secret"), std::string::npos);
  }
  // Seven cases and seven hits mean one POST per call, with no retries.
  EXPECT_EQ(hits, 7);
  EXPECT_EQ(got_body, run_request_body(c));
  EXPECT_EQ(got_type, "application/json");
  // The request is sent as application/json and carries no Accept header.
  EXPECT_EQ(got_accept, "");
}
