// The built orvik_cli run as a child process in its own root: command lines and their outcomes, the bytes
// it sends to a recording stand-in of the control API, what it makes of the answers, the port it finds,
// and its log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "control_client.h"
#include "support/files.h"
#include "support/ports.h"

namespace fs = std::filesystem;
using namespace orvik::testing;
using orvik::testing::cli::CliRoot;
using orvik::testing::cli::FloodingStandIn;
using orvik::testing::cli::RecordingStandIn;
using orvik::testing::cli::Outcome;

namespace {

// A line of orvik_cli.log: a UTC time with a space before it, the level, " - ", then the text.
// Each line ends in CR LF, and lines_of splits on LF only, so the pattern requires the trailing
// CR.
const std::regex kFileLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC: (ERROR|WARN|INFO|DEBUG|TRACE) - [^\r\n]*\r)");
// A console error line: a local time in ISO 8601 form with a T and a numeric offset, followed by
// the module name orvik_cli.
const std::regex kConsoleErrorLine(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2} ERROR orvik_cli - [^\r\n]*\r)");

// Brackets around each argument keep empty arguments and spaces visible in failure traces.
std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// Splits on '\n' only, so a '\r' before it stays at the end of the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The copy-updater step refuses an installation directory that is not the one of the running orvik_cli.
std::string not_own_install_dir(const std::string& given) {
  // canonical resolves links, so the expected path matches the one the client reports. The inner
  // quotes appear as \\\" because the final Error line quotes the message again.
  const std::string own = fs::canonical(ORVIK_CLI_PROGRAM).parent_path().string();
  return "Error: Kind(InvalidInput): \"install-dir \\\"" + given +
         "\\\" is not the directory of the running orvik_cli (\\\"" + own + "\\\")\"\n";
}

// ---------- command lines that send nothing ----------

struct LineCase {
  std::vector<std::string> args;
  int status;
  std::string out;           // exact standard output; "*" followed by text: it contains that text
  std::string err_fragment;  // in standard error; "" means standard error is empty
};

// A leading '*' turns the rest of want into a substring search.
bool output_matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want.front() == '*') return got.find(want.substr(1)) != std::string::npos;
  return got == want;
}

TEST(CliProgram, CommandLinesAndTheirOutcome) {
  // Nothing listens where a request would go: any request sent would fail with status 1 and show here.
  CliRoot root;
  root.set_service_port(free_port());
  const std::vector<LineCase> cases = {
      {{}, 0, "", ""},
      {{"--force", "--purge", "--lines", "5", "--root-path", "/x"}, 0, "", ""},
      {{"--help"}, 0, "*Usage: orvik_cli [OPTIONS] [SUBCOMMAND]", ""},
      {{"--help"}, 0, "*Provide status of the packages", ""},
      {{"help", "modify"}, 0, "*Usage: orvik_cli modify", ""},
      {{"update", "-h"}, 0, "*OS=windows", ""},
      {{"-V"}, 0, "orvik_cli v1.0.7\n", ""},
      {{"--version"}, 0, "orvik_cli v1.0.7\n", ""},
      {{"utils"}, 0, "no valid requests\n", ""},
      {{"utils", "--check-port", "0"}, 0, "true\n", ""},
      {{"--clean"}, 2, "", "--clean"},
      {{"--clean", "yes"}, 2, "", "--clean"},
      {{"--lines", "ten"}, 2, "", "invalid digit found in string"},
      {{"--lines", "-1"}, 2, "", "--lines"},
      {{"--lines", "010", "--lines", "8"}, 2, "", "--lines"},
      {{"--status", "-x"}, 2, "", "--status"},
      {{"--status", "a", "--status", "b"}, 2, "", "--status"},
      {{"--status", "\xFF"}, 2, "", "UTF-8"},
      {{"utils", "--check-port", "65536"}, 2, "", "65536 is not in 0 to 65535"},
      {{"utils", "--check-port=-1"}, 2, "", "-1 is not in 0 to 65535"},
      {{"utils", "--check-port", "0x10"}, 2, "", "invalid digit found in string"},
      {{"reinit", "-n", "postgres"}, 2, "", "--version"},
      {{"reinit", "-n", "postgres", "-V"}, 2, "", "--version"},
      {{"reinit", "-n", "x", "-V", "1", "--status", "all"}, 2, "", "--status"},
      {{"copy-updater", "--new-updater", "", "--install-dir", "/i", "--extract-dir", "/x", "--lock-path", "/l"}, 2, "",
       "--new-updater"},
      {{"nosuch"}, 2, "", "nosuch"},
      // Refused, with nothing sent.
      {{"copy-updater", "--new-updater", "/t/u", "--install-dir", "/i", "--extract-dir", "/t/x", "--lock-path", "/t/l"},
       1, "", not_own_install_dir("/i")},
      // An update refused before anything is asked (the update and service actions: cli_update_test.cpp,
      // cli_service_test.cpp).
      {{"update", "--name", "Dispatcher"}, 1, "",
       "Error: Kind(InvalidInput): \"Only dispatcher, orvik-core, and orvik-bus-cli are supported\"\n"},
      // A flag takes no value, not even an empty one or the one it would have.
      {{"-r", "redis", "--force=false"}, 2, "", "the flag '--force' takes no value, but \"false\" was given"},
      {{"-r", "redis", "--force="}, 2, "", "the flag '--force' takes no value, but \"\" was given"},
      {{"-r", "redis", "--force=true"}, 2, "", "the flag '--force' takes no value"},
      {{"-r", "redis", "--purge=0"}, 2, "", "the flag '--purge' takes no value"},
      {{"-r", "redis", "-g=0"}, 2, "", "the flag '--purge' takes no value"},
      {{"reinit", "-n", "x", "-V", "1", "--force=false"}, 2, "", "the flag '--force' takes no value"},
      {{"start", "-n", "redis", "--verbose=1"}, 2, "", "the flag '--verbose' takes no value"},
      {{"start", "-n", "redis", "-v=1"}, 2, "", "the flag '--verbose' takes no value"},
      {{"update", "--name", "Dispatcher", "--download-only=false"}, 2, "",
       "the flag '--download-only' takes no value"},
      // A subcommand comes before the rows below it.
      {{"--reinitialize", "redis", "--logs", "redis", "--clean", "true", "utils"}, 0, "no valid requests\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    // Removing the log first lets the check at the end of the loop show that this run created the
    // file.
    fs::remove(root.root() / "orvik_cli.log");
    Outcome r = root.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(output_matches(c.out, r.out)) << r.out;
    if (c.err_fragment.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.err_fragment), std::string::npos) << r.err;
    // For status 1 the fragment is the entire standard error, so no other output may come before
    // it.
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err_fragment) << "one line, nothing else";
    }
    // The logger comes first: every run, a help request included, opens the file.
    EXPECT_TRUE(fs::exists(root.root() / "orvik_cli.log"));
  }
}

TEST(CliProgram, PortCheckAnswersFalseForAHeldPort) {
  CliRoot root;
  orvik::testing::SilentListener held;  // TCP on 127.0.0.1
  Outcome r = root.run({"utils", "--check-port", std::to_string(held.port())});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "false\n");
}

// ---------- requests to the stand-in ----------

class CliRequests : public ::testing::Test {
 protected:
  void SetUp() override { root_.set_service_port(stand_in_.port()); }

  // Runs and expects exactly one request; returns it.
  RecordingStandIn::Request one_request(const std::vector<std::string>& args, Outcome* run = nullptr) {
    // Clearing first means only this run's requests are counted. When none arrived, an empty
    // Request is returned so that the caller's checks can still run.
    stand_in_.clear();
    Outcome r = root_.run(args);
    if (run) *run = r;
    auto reqs = stand_in_.requests();
    EXPECT_EQ(reqs.size(), 1u) << r.err;
    return reqs.empty() ? RecordingStandIn::Request{} : reqs.front();
  }

  CliRoot root_;
  RecordingStandIn stand_in_;
};

struct BodyCase {
  std::vector<std::string> args;
  std::string path;
  std::string body;  // "" with no Content-Type: no body at all
  std::string out;   // standard output for the stand-in's answer "ANSWER"
};

TEST_F(CliRequests, BodiesByteForByte) {
  // Holds a double quote, a backslash before n, a newline, a tab, multibyte UTF-8 bytes and a
  // slash. odd_json shows that the first four are escaped in JSON, while the multibyte bytes and
  // the slash are sent as they are.
  const std::string odd = "q\"b\\n\nt\t\xC3\xA9\xE2\x82\xAC/";
  const std::string odd_json = "q\\\"b\\\\n\\nt\\t\xC3\xA9\xE2\x82\xAC/";
  const std::vector<BodyCase> cases = {
      {{"--status", "redis"}, "/status", R"({"name":"redis"})", "ANSWER\n"},
      {{"--status", odd}, "/status", "{\"name\":\"" + odd_json + "\"}", "ANSWER\n"},
      {{"--status="}, "/status", R"({"name":""})", "ANSWER\n"},
      {{"--stop", "redis"}, "/stop", R"({"name":"redis"})", ""},
      {{"-s", "postgres"}, "/start", R"({"name":"postgres","verbose":false})", ""},
      {{"start", "-n", "postgres", "-v"}, "/start", R"({"name":"postgres","verbose":true})", ""},
      {{"--reconfigure", "orvik-core"}, "/reconfigure", R"({"name":"orvik-core","file_path":null})", ""},
      {{"reconfigure", "-n", "redis", "-V", "/srv/c"}, "/reconfigure", R"({"name":"redis","file_path":"/srv/c"})", ""},
      {{"--uninstall", "mosquitto"}, "/uninstall", R"({"name":"mosquitto"})", "ANSWER\n"},
      {{"--reinitialize", "postgres", "-g"}, "/reinitialize",
       R"({"name":"postgres","version":null,"force":false,"purge":true})", ""},
      {{"reinit", "-n", "orvik-core", "-V", " 1.2 ", "--force"}, "/reinitialize",
       R"({"name":"orvik-core","version":" 1.2 ","force":true,"purge":false})", ""},
      {{"--logs", "redis"}, "/logs", R"({"name":"redis"})", "ANSWER\n"},
      {{"-l", "redis", "--lines", "0"}, "/logs", R"({"name":"redis","lines":0})", "ANSWER\n"},
      {{"--logs", "redis", "--lines", "20"}, "/logs", R"({"name":"redis","lines":20})", "ANSWER\n"},
      {{"modify", "--name", "redis", "--field", "port", "--value", odd}, "/modify",
       "{\"name\":\"redis\",\"field\":\"port\",\"value\":\"" + odd_json + "\"}", ""},
      {{"--clean", "false"}, "/clean", "", ""},
  };
  // Every route gives the same answer, so whether anything appears on output depends only on
  // whether the client prints that action's answer.
  for (const char* path : {"/status", "/stop", "/start", "/reconfigure", "/uninstall", "/reinitialize", "/logs",
                           "/modify", "/clean"})
    stand_in_.answer(path, {200, "ANSWER", "text/plain"});
  const std::string host = "localhost:" + std::to_string(stand_in_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Outcome r;
    auto req = one_request(c.args, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(req.request_line(), "POST " + c.path + " HTTP/1.1");
    EXPECT_EQ(req.header("Host"), host);
    // localhost was reached over IPv4 loopback.
    EXPECT_EQ(req.arrived_on, "127.0.0.1") << "localhost is reached over IPv4 only";
    EXPECT_EQ(req.body, c.body);
    // The body goes with a Content-Length, never chunked.
    EXPECT_EQ(req.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(req.header("Content-Type"), c.body.empty() ? "<absent>" : "application/json");
    EXPECT_EQ(req.header("Transfer-Encoding"), "<absent>");
  }
}

struct PrecedenceCase {
  std::vector<std::string> args;
  std::string path;  // the one route requested
};

TEST_F(CliRequests, OnlyTheFirstGivenActionRuns) {
  // The order, as these rows show: status, stop, start, reconfigure, uninstall, reinitialize,
  // logs, clean, and then the service install flags. The start subcommand counts as start, and a
  // flag's place on the command line does not matter.
  const std::vector<PrecedenceCase> cases = {
      {{"--stop", "b", "--status", "a", "--start", "c", "--reconfigure", "d", "--uninstall", "e", "--reinitialize",
        "f", "--logs", "g", "--clean", "true", "--install-service", "/x"},
       "/status"},
      {{"--start", "c", "--stop", "b", "--reconfigure", "d"}, "/stop"},
      {{"--reconfigure", "d", "--start", "c", "--uninstall", "e"}, "/start"},
      {{"--uninstall", "e", "--reconfigure", "d", "modify", "--name", "a", "--field", "b", "--value", "c"},
       "/reconfigure"},
      {{"--reinitialize", "f", "--uninstall", "e", "utils"}, "/uninstall"},
      {{"--reinitialize", "f", "--logs", "g", "--stop-service", "true", "start", "-n", "x"}, "/start"},
      {{"--logs", "g", "--reinitialize", "f"}, "/reinitialize"},
      {{"--clean", "true", "--logs", "g"}, "/logs"},
      {{"--install-service", "/x", "--uninstall-service", "true", "--clean", "false"}, "/clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto req = one_request(c.args);
    EXPECT_EQ(req.request_line(), "POST " + c.path + " HTTP/1.1");
  }
}

struct AnswerCase {
  std::vector<std::string> args;
  RecordingStandIn::Reply reply;
  int status;
  std::string out;
  std::string err;
};

TEST_F(CliRequests, AnswersBecomeOutputAndStatus) {
  const std::vector<AnswerCase> cases = {
      // Only 200 is success, whatever its body says.
      {{"--status", "redis"}, {200, R"({"error":"x"})", "application/json"}, 0, "{\"error\":\"x\"}\n", ""},
      {{"--status", "all"}, {200, "", ""}, 0, "\n", ""},
      {{"--logs", "redis"}, {200, "l1\nl2\n", ""}, 0, "l1\nl2\n\n", ""},
      {{"--status", "redis"}, {204, "", ""}, 1, "", "Error: Kind(Other): \"\"\n"},
      {{"--status", "Redis"}, {403, "", ""}, 1, "", "Error: Kind(PermissionDenied): \"\"\n"},
      {{"--stop", "redis"}, {500, "plain \"text\"\nfailure", "text/plain"}, 1, "",
       "Error: Kind(Other): \"plain \\\"text\\\"\\nfailure\"\n"},
      {{"reinit", "-n", "redis", "-V", "1"},
       {500, R"({"error":"service is running; pass --force to reinit"})", "application/json"}, 1, "",
       "Error: Kind(Other): \"service is running; pass --force to reinit\"\n"},
      {{"--start", "redis"}, {409, R"({"error":"Json deserialize error: x","detail":1})", "application/json"}, 1, "",
       "Error: Kind(Other): \"Json deserialize error: x\"\n"},
      {{"--uninstall", "redis"}, {500, R"(["only"])", "application/json"}, 1, "", "Error: Kind(Other): \"only\"\n"},
      {{"--status", "redis"}, {200, "not \xFF utf-8", ""}, 0, "not \xEF\xBF\xBD utf-8\n", ""},
      {{"--status", "redis"}, {500, "not json {", ""}, 1, "", "Error: Kind(Other): \"not json {\"\n"},
      // Answers that are not printed are not printed on success either.
      {{"--clean", "true"}, {200, "cleaned", ""}, 0, "", ""},
      {{"--reinitialize", "redis"}, {200, "done", ""}, 0, "", ""},
      {{"modify", "--name", "redis", "--field", "port", "--value", "1"}, {200, "changed", ""}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    // The reply is set on every route before each case, since each case targets a different route.
    for (const char* path : {"/status", "/stop", "/start", "/uninstall", "/reinitialize", "/logs", "/modify", "/clean"})
      stand_in_.answer(path, c.reply);
    Outcome r;
    one_request(c.args, &r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// While it lives, every program this process starts has at most `bytes` of address space: a client that
// reads without bound then fails in moments instead of taking the machine's memory.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min(bytes, saved_.rlim_max);
    ::setrlimit(RLIMIT_AS, &lower);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &saved_); }
  // Not copyable, so the saved limit is restored exactly once.
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(CliAnswers, AnAnswerPastTheCapEndsTheRunWithAnError) {
  // 2 GiB, that is 2 shifted left by 30.
  AddressSpaceLimit limit(rlim_t{2} << 30);
  struct Case {
    const char* what;
    FloodingStandIn::Flood flood;
  };
  // Three floods: a body without a declared length that never ends, chunks that never end, and a
  // declared length one byte past the cap. All three must give the same error.
  const std::vector<Case> cases = {
      {"an endless body", {.chunked = false, .length = std::nullopt}},
      {"endless chunks", {.chunked = true, .length = std::nullopt}},
      {"a length one past the cap", {.chunked = false, .length = orvik::cli::kMaxControlAnswerBytes + 1}},
  };
  CliRoot root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FloodingStandIn service(c.flood);
    root.set_service_port(service.port());
    Outcome r = root.run({"--logs", "redis", "--lines", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 0u) << "nothing printed";
    EXPECT_EQ(r.err, "Error: Kind(Other): \"error sending request for url (http://localhost:" +
                         std::to_string(service.port()) + "/logs): the answer is longer than " +
                         std::to_string(orvik::cli::kMaxControlAnswerBytes) + " bytes\"\n");
    // A single request: the client does not retry after the cap is reached.
    EXPECT_EQ(service.requests(), 1u);
  }
}

TEST(CliAnswers, ALargeAnswerUnderTheCapIsPrintedWhole) {
  // Larger than the largest log the service sends.
  const std::size_t size = orvik::cli::kMaxControlAnswerBytes * 3 / 4;
  CliRoot root;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    FloodingStandIn service({.chunked = chunked, .length = size});
    root.set_service_port(service.port());
    Outcome r = root.run({"--logs", "redis", "--lines", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One more byte for the line end the client appends.
    ASSERT_EQ(r.out.size(), size + 1);
    // Compared with == so that a failure does not print both large strings.
    EXPECT_TRUE(r.out == std::string(size, 'x') + "\n") << "the body and a line end";
  }
}

struct UnwrittenCase {
  std::vector<std::string> args;
  const char* what;  // what the run would have printed
};

TEST_F(CliRequests, OutputThatCannotBeWrittenFailsTheRun) {
  stand_in_.answer("/status", {200, "running", "text/plain"});
  stand_in_.answer("/logs", {200, "l1\nl2", "text/plain"});
  const std::vector<UnwrittenCase> cases = {
      {{"--status", "redis"}, "the answer"},
      {{"--logs", "redis"}, "the log lines"},
      {{"utils"}, "the client's own line"},
      {{"--help"}, "the help"},
      {{"--version"}, "the version"},
      {{"help", "update"}, "a subcommand's help"},
  };
  const std::string error =
      "Kind(Other) code 28: \"cannot write to standard output: No space left on device (os error 28)\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.root() / "orvik_cli.log");
    Outcome r = root_.run_to("/dev/full", c.args);
    EXPECT_EQ(r.status, 1);
    auto err = lines_of(r.err);
    // Expects two lines: the console log line, then the final "Error:" line.
    if (err.size() != 2u) {
      ADD_FAILURE() << "two lines expected: " << r.err;
      continue;
    }
    EXPECT_TRUE(std::regex_match(err[0], kConsoleErrorLine)) << err[0];
    EXPECT_NE(err[0].find(error), std::string::npos) << err[0];
    EXPECT_EQ(err[1], "Error: " + error);
    // The log file gets the same text, ending in CR LF.
    EXPECT_NE(root_.log_text().find("ERROR - " + error + "\r\n"), std::string::npos) << root_.log_text();
  }
  // The same runs with somewhere to write succeed.
  EXPECT_EQ(root_.run({"--status", "redis"}).out, "running\n");
}

TEST_F(CliRequests, SecretsNeverReachTheLog) {
  // The body holds "credentials: s3cret". The log must show the value after "credentials: "
  // masked.
  stand_in_.answer("/reinitialize", {200, "{credentials: s3cret}", ""});
  Outcome r;
  one_request({"--reinitialize", "postgres", "--force"}, &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // A field name with spaces around it and mixed case is still recognized for masking, while the
  // request body carries the value unchanged.
  auto req = one_request({"modify", "--name", "postgres", "--field", " DBPassword ", "--value", "s3cret"}, &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(req.body, R"({"name":"postgres","field":" DBPassword ","value":"s3cret"})") << "sent unchanged";
  // A third field name whose value must also be masked in the log.
  one_request({"modify", "--name", "orvik-core", "--field", "ota_tokn_TOKEN", "--value", "s3cret"});

  const std::string log = root_.log_text();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO - response: {credentials: ********}\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(INFO - Sending {"name":"postgres","field":" DBPassword ","value":"********"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(INFO - Sending {"name":"postgres","version":null,"force":true,"purge":false})"),
            std::string::npos);
}

TEST_F(CliRequests, APortOutsideTheRangeSendsNothing) {
  // Above the range, zero, a negative value and the largest 32-bit value: each is refused before
  // any connection is tried.
  for (std::int64_t port : {70000LL, 0LL, -1LL, 2147483647LL}) {
    SCOPED_TRACE(port);
    root_.set_service_port(port);
    stand_in_.clear();
    Outcome r = root_.run({"--status", "redis"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Kind(InvalidInput): \"service_port " + std::to_string(port) +
                         " in public.toml is not a port from 1 to 65535\"\n");
    EXPECT_TRUE(stand_in_.requests().empty());
  }
}

TEST_F(CliRequests, SeedIsCopiedThenRead) {
  // With no runtime directory, the client copies conf/public.toml there byte for byte, with mode
  // 0600, and reads its port from the copy.
  fs::remove_all(root_.root() / "runtime");
  const std::string seed = "title = \"x\"\nservice_port = " + std::to_string(stand_in_.port()) + "\n";
  write_text(root_.root() / "conf" / "public.toml", seed);
  one_request({"--status", "redis"});
  EXPECT_EQ(read_text(root_.root() / "runtime" / "public.toml"), seed);
  struct stat st {};
  ASSERT_EQ(::stat((root_.root() / "runtime" / "public.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CliRequests, RuntimeThatIsAFileReadsTheSeedAndWarnsOnlyInTheLog) {
  // runtime is a regular file, so the directory cannot be created. The client reads conf instead,
  // warns only in the log and leaves the file as it was.
  fs::remove_all(root_.root() / "runtime");
  write_text(root_.root() / "runtime", "a file");
  write_text(root_.root() / "conf" / "public.toml", "service_port = " + std::to_string(stand_in_.port()) + "\n");
  Outcome r;
  one_request({"--status", "redis"}, &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "a warning goes to the file only";
  EXPECT_NE(root_.log_text().find(
                "WARN - failed to create runtime directory \"./runtime\", reading public.toml from conf\r\n"),
            std::string::npos)
      << root_.log_text();
  EXPECT_EQ(read_text(root_.root() / "runtime"), "a file");
}

TEST_F(CliRequests, ProxySettingsAreIgnored) {
  // Proxy variables point at a port nothing listens on, and no_proxy is empty, so the run succeeds
  // only if those variables are not used.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) root_.set_env(name, nowhere);
  root_.set_env("no_proxy", "");
  Outcome r;
  one_request({"--status", "redis"}, &r);
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------- logging ----------

TEST(CliLogging, RunsAppendInTheFilePattern) {
  RecordingStandIn stand_in;
  CliRoot root;
  root.set_service_port(stand_in.port());
  EXPECT_EQ(root.run({"--status", "redis"}).status, 0);
  const std::string first = root.log_text();
  EXPECT_EQ(root.run({"--stop", "redis"}).status, 0);
  const std::string both = root.log_text();
  // The second run appends: the first run's text is a prefix of the whole log.
  ASSERT_EQ(both.substr(0, first.size()), first) << "nothing is truncated";
  const auto lines = lines_of(both);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kFileLine)) << line;
  EXPECT_NE(first.find("INFO - Sending {\"name\":\"redis\"}\r\n"), std::string::npos);
  EXPECT_NE(first.find("INFO - ok\r\n"), std::string::npos);
  // The search starts after the first run's text, so it finds the second run's line.
  EXPECT_NE(both.find("INFO - Sending {\"name\":\"redis\"}\r\n", first.size()), std::string::npos);
  EXPECT_EQ(stand_in.requests().size(), 2u);
}

TEST(CliLogging, ASendFailureIsAnErrorOnStandardErrorOnlyForReconfigure) {
  CliRoot root;
  // A status failure prints only the "Error:" line. Reconfigure adds a console error line and
  // writes an ERROR entry to the log file.
  root.set_service_port(free_port());  // nothing listens there

  Outcome status = root.run({"--status", "postgres"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  auto status_err = lines_of(status.err);
  ASSERT_EQ(status_err.size(), 1u) << status.err;
  EXPECT_EQ(status_err[0].rfind("Error: Kind(Other): \"", 0), 0u) << status.err;

  Outcome reconf = root.run({"--reconfigure", "redis"});
  EXPECT_EQ(reconf.status, 1);
  auto reconf_err = lines_of(reconf.err);
  ASSERT_EQ(reconf_err.size(), 2u) << reconf.err;
  EXPECT_TRUE(std::regex_match(reconf_err[0], kConsoleErrorLine)) << reconf_err[0];
  EXPECT_EQ(reconf_err[1].rfind("Error: Kind(Other): \"", 0), 0u);
  EXPECT_NE(root.log_text().find("ERROR - "), std::string::npos);
}

TEST(CliLogging, ALogFileThatCannotBeOpenedEndsTheRunBeforeAnythingIsSent) {
  RecordingStandIn stand_in;
  CliRoot root;
  root.set_service_port(stand_in.port());
  const fs::path log = root.root() / "orvik_cli.log";
  const fs::path elsewhere = root.base() / "elsewhere.log";

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // Paths the log cannot be opened at: a directory, a link to a file, a dangling link, and each
  // special file from special_files.
  std::vector<Case> cases = {
      {"a directory", [&] { fs::create_directory(log); }},
      {"a link to a file", [&] {
         write_text(elsewhere, "kept");
         fs::create_symlink(elsewhere, log);
       }},
      {"a dangling link", [&] { fs::create_symlink(root.base() / "missing.log", log); }},
  };
  // Opening a FIFO to write must not wait for a reader.
  for (const SpecialFile& special : special_files())
    cases.push_back({special.what, [&log, special] { special.make(log); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all also clears the previous case's object when it is a directory.
    fs::remove_all(log);
    c.make();
    // Every command fails with status 1 and prints nothing, --help included, and each error names
    // orvik_cli.log.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--status", "redis"}, {"--help"}, {"--clean", "true"}}) {
      Outcome r = root.run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("Error: Kind(", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("orvik_cli.log"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(stand_in.requests().empty());
  }
  // The link's target keeps its content, and the dangling link's target is never created.
  EXPECT_EQ(read_text(elsewhere), "kept");
  EXPECT_FALSE(fs::exists(root.base() / "missing.log"));
}

}  // namespace
