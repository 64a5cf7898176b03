// orvik_cli against the real orvik_bus: each control action run as the operator runs it, with the outputs,
// texts and statuses the service's answers make. The client runs in a root of its own whose public.toml names
// the bus's port; the bus keeps its own root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_support.h"
#include "common/path_text.h"
#include "fixtures/bus_program.h"
#include "support/files.h"
#include "support/ports.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;
using orvik::testing::cli::CliRoot;
using orvik::testing::cli::Outcome;

namespace {

// The five single names this bus serves. The first test expects each of them to read
// "uninitialized" on a freshly started bus.
const char* const kComponents[] = {"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};

// Pairs one CliRoot client with one BusProgram. The bus exists only after start_bus, so a test
// must call it before any run that is meant to reach the service.
class CliAgainstBus : public ::testing::Test {
 protected:
  // `packages`: the repository content the bus installs from (empty: none).
  void start_bus(const fs::path& packages = {}) {
    bus_ = std::make_unique<BusProgram>(ORVIK_BUS_PROGRAM, packages);
    ASSERT_TRUE(bus_->start());
    // Points the client's root at this bus's port, so that every later run of cli_ goes to it.
    cli_.set_service_port(bus_->port());
  }
  void TearDown() override {
    // bus_ stays null when a test never called start_bus.
    if (bus_) bus_->cleanup();
  }

  // A successful run and its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome r = cli_.run(args);
    // The run's output is returned even when it failed, so the caller's own comparison still runs
    // and reports what was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  std::unique_ptr<BusProgram> bus_;
  CliRoot cli_;
};

// On a bus started without packages, every component named in kComponents answers "uninitialized",
// and the client adds one line end to the answer it prints.
TEST_F(CliAgainstBus, StatusOfEveryNameByteForByte) {
  start_bus();
  for (const char* name : kComponents) EXPECT_EQ(ok({"--status", name}), "uninitialized\n") << name;
  // The "all" query prints the service's combined answer, which is kAllUninitialized on a fresh
  // bus, followed by one line end.
  EXPECT_EQ(ok({"--status", "all"}), kAllUninitialized + "\n");

  // A name the service does not serve: its refusal has an empty body.
  for (const char* name : {"Redis", "", " redis", "all "}) {
    // Names are matched exactly: a change of case, an empty name or a surrounding space each gets
    // a refusal, which the client reports as PermissionDenied quoting the empty body.
    Outcome r = cli_.run({"--status", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Kind(PermissionDenied): \"\"\n");
  }
  Outcome r = cli_.run({"--stop", "nothing"});
  EXPECT_EQ(r.err, "Error: Kind(PermissionDenied): \"\"\n");
}

TEST_F(CliAgainstBus, OnlyTheFirstActionReachesTheBus) {
  start_bus();
  // The client applies its own order of actions, not the order on the command line. Status comes
  // before stop and uninstall, so only the status query for mosquitto is sent, and it reads
  // "uninitialized".
  EXPECT_EQ(ok({"--stop", "redis", "--status", "mosquitto", "--uninstall", "redis"}), "uninitialized\n");
  // The utils subcommand comes before both flags, so only its own line is printed.
  EXPECT_EQ(ok({"--reinitialize", "redis", "--logs", "redis", "utils"}), "no valid requests\n");
  // The bus log shows which requests arrived: the status query, and none of the others.
  const std::string log = bus_->log_text();
  EXPECT_NE(log.find("received status query request for"), std::string::npos);
  for (const char* other : {"received stop request", "received uninstall request", "received reintialize request",
                            "received logs request"})
    EXPECT_EQ(log.find(other), std::string::npos) << other;
}

TEST_F(CliAgainstBus, ModifyChangesTheConfigurationAndTheLogMasksTheValue) {
  start_bus();
  // A value that holds a double quote and a backslash. The TOML check below finds it inside single
  // quotes, a TOML literal string, where neither character is escaped.
  const std::string secret = "s3cr\"et\\x";
  EXPECT_EQ(ok({"modify", "--name", "redis", "--field", "password", "--value", secret}), "");
  const std::string toml = read_text(bus_->root() / "runtime" / "public.toml");
  EXPECT_NE(toml.find("password = 's3cr\"et\\x'"), std::string::npos) << toml;
  const std::string log = cli_.log_text();
  // Looking for only a prefix of the value would also catch it if it appeared in an escaped form.
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(Sending {"name":"redis","field":"password","value":"********"})"), std::string::npos)
      << log;

  // A field the service does not know: its refusal is the run's error.
  Outcome r = cli_.run({"modify", "--name", "redis", "--field", "no_such_field", "--value", "1"});
  // The same request, posted straight to the bus, supplies the refusal body. The client's error
  // must quote exactly the text that error_text takes from it.
  Answer direct = bus_->post("/modify", R"({"name":"redis","field":"no_such_field","value":"1"})");
  EXPECT_EQ(direct.status, 500);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Kind(Other): " + orvik::quoted_text(error_text(direct.body)) + "\n");
}

TEST_F(CliAgainstBus, LogsWithAndWithoutLines) {
  start_bus();
  std::string all;
  for (int i = 1; i <= 150; ++i) all += "line " + std::to_string(i) + "\n";
  write_text(bus_->root() / "runtime" / "orvik-web-app" / "serverapp.log", all);
  std::string last100;
  for (int i = 51; i <= 150; ++i) last100 += "line " + std::to_string(i) + "\n";

  // Without --lines the last 100 lines come back. Every printed log answer gets one more line end
  // after it.
  EXPECT_EQ(ok({"--logs", "orvik-web-app"}), last100 + "\n");
  EXPECT_EQ(ok({"-l", "orvik-web-app", "--lines", "2"}), "line 149\nline 150\n\n");
  EXPECT_EQ(ok({"--logs", "orvik-web-app", "--lines", "0"}), all + "\n");

  // A component without a log file: the service's error is the run's.
  Outcome r = cli_.run({"--logs", "redis"});
  EXPECT_EQ(r.status, 1);
  const std::string refusal = error_text(bus_->post("/logs", R"({"name":"redis"})").body);
  EXPECT_EQ(r.err, "Error: Kind(Other): " + orvik::quoted_text(refusal) + "\n");
}

TEST_F(CliAgainstBus, CleanAndAStoppedBus) {
  start_bus();
  // Both accepted values of --clean succeed and print nothing. The bus log shows that a cleaning
  // ran.
  EXPECT_EQ(ok({"--clean", "true"}), "");
  EXPECT_EQ(ok({"--clean", "false"}), "");
  EXPECT_NE(bus_->log_text().find("cleaning downloaded packages"), std::string::npos);

  // Once the bus has stopped, the request cannot be sent. The error starts with the request's URL
  // on localhost.
  bus_->stop_program();
  Outcome status = cli_.run({"--status", "redis"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err.rfind("Error: Kind(Other): \"error sending request for url (http://localhost:", 0), 0u)
      << status.err;

  // Only the reconfigure request logs its failure as an error, which the console also shows.
  Outcome reconf = cli_.run({"--reconfigure", "redis"});
  EXPECT_EQ(reconf.status, 1);
  EXPECT_NE(reconf.err.find(" ERROR orvik_cli - error sending request for url (http://localhost:"), std::string::npos)
      << reconf.err;
  EXPECT_NE(reconf.err.find("\nError: Kind(Other): \"error sending request for url"), std::string::npos);
}

TEST_F(CliAgainstBus, RedisLifeCycle) {
  start_bus(ORVIK_TEST_PACKAGES);
  // The state word printed is the service's own answer.
  const auto status_is_the_bus_answer = [this] {
    const std::string printed = ok({"--status", "redis"});
    Answer direct = bus_->post("/status", R"({"name":"redis"})");
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(printed, direct.body + "\n");
    return direct.body;
  };
  // A fresh component needs no --force, and reinitializing it moves it out of "uninitialized".
  EXPECT_EQ(ok({"--reinitialize", "redis"}), "");
  EXPECT_NE(status_is_the_bus_answer(), "uninitialized");
  // The subcommand form and the flag form of reconfigure both succeed silently.
  EXPECT_EQ(ok({"reconfigure", "-n", "redis"}), "");
  EXPECT_EQ(ok({"--reconfigure", "redis"}), "");
  EXPECT_EQ(ok({"start", "-n", "redis", "-v"}), "");
  EXPECT_EQ(status_is_the_bus_answer(), "running");

  // The bus refuses to reinitialize a running service when --force is not given, whatever version
  // is passed.
  Outcome refused = cli_.run({"reinit", "-n", "redis", "-V", "ignored"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: Kind(Other): \"service is running; pass --force to reinit\"\n");

  const std::string logs = ok({"--logs", "redis", "--lines", "3"});
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), '\n');

  EXPECT_EQ(ok({"--stop", "redis"}), "");
  EXPECT_EQ(status_is_the_bus_answer(), "stopped");
  EXPECT_EQ(ok({"--start", "redis"}), "");
  EXPECT_EQ(status_is_the_bus_answer(), "running");
  // --force lets reinitialize proceed even while the service runs, and afterwards it is no longer
  // running.
  EXPECT_EQ(ok({"--reinitialize", "redis", "--force", "--purge"}), "");
  EXPECT_NE(status_is_the_bus_answer(), "running");
  // Uninstall prints the bus's answer followed by a line end. Here that answer is empty, so only
  // "\n" is printed.
  EXPECT_EQ(ok({"--uninstall", "redis"}), "\n");
  EXPECT_NE(status_is_the_bus_answer(), "running");
  EXPECT_EQ(cli_.log_text().find("orvik-redis"), std::string::npos) << "the configured password";
}

// The repository of the test packages with one more version of the stand-in core application, 1.0.1,
// which carries a VERSION file naming it.
fs::path repository_with_core_1_0_1(const fs::path& base) {
  // Puts together a repository under base. It links the test packages' windows tree, stages a copy
  // of the core_app fixture with its VERSION file, packs it as orvik-core 1.0.1 and writes the
  // archive's checksum file. A failed build adds a test failure but still returns the path.
  const fs::path repo = base / "repo";
  orvik::testing::link_repository(fs::path(ORVIK_TEST_PACKAGES) / "windows", repo / "windows");
  const fs::path stage = base / "core_1.0.1";
  fs::copy(fs::path(ORVIK_SOURCE_DIR) / "tests/fixtures/packages.d/core_app", stage, fs::copy_options::recursive);
  write_text(stage / "VERSION", "1.0.1\n");
  const fs::path package = repo / "windows/orvik-core/orvik-core_1.0.1.tar.gz";
  // cut keeps the first 64 characters of the sha256sum line, which is the hex digest alone,
  // without the spaces and file name that follow it.
  const std::string tar = "tar -C '" + stage.string() + "' -czf '" + package.string() + "' . && sha256sum '" +
                          package.string() + "' | cut -c1-64 > '" + package.string() + ".checksum'";
  if (std::system(tar.c_str()) != 0) ADD_FAILURE() << "cannot build " << package;
  return repo;
}

TEST_F(CliAgainstBus, UpdateOfTheCoreApplicationGoesThroughTheBus) {
  start_bus(repository_with_core_1_0_1(cli_.base()));
  // The repository's version endpoint answers 200 with version 1.0.1 for orvik-core, and the
  // client is sent to that endpoint through ORVIK_UPDATE_SERVICE_URL.
  bus_->repo()->set_version("orvik-core", 200, R"({"version": "1.0.1"})");
  cli_.set_env("ORVIK_UPDATE_SERVICE_URL", bus_->repo()->base_url() + "version");

  // 1.0.0 is older than the offered 1.0.1, so the update goes ahead and prints "true".
  EXPECT_EQ(ok({"update", "--name", "orvik-core", "--current-version", "1.0.0"}), "true\n");
  // The client asks for the version exactly once, and the bus fetches the 1.0.1 archive exactly
  // once.
  EXPECT_EQ(bus_->repo()->version_queries(), (std::vector<std::string>{"name=orvik-core&os=windows"}));
  EXPECT_EQ(bus_->repo()->requests("/windows/orvik-core/orvik-core_1.0.1.tar.gz"), 1);
  EXPECT_EQ(read_text(bus_->root() / "assets" / "orvik-core" / "VERSION"), "1.0.1\n");
  // The install goes through a reinitialize request with force set and purge cleared.
  EXPECT_NE(cli_.log_text().find(R"(Sending {"name":"orvik-core","version":"1.0.1","force":true,"purge":false})"),
            std::string::npos)
      << cli_.log_text();
  Answer status = bus_->post("/status", R"({"name":"orvik-core"})");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body, "uninitialized") << "installed by the update";

  // Already there: nothing is sent.
  const auto reinit_requests = [this] {
    const std::string log = bus_->log_text();
    size_t n = 0;
    for (size_t at = log.find("received reintialize request"); at != std::string::npos;
         at = log.find("received reintialize request", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(reinit_requests(), 1u);
  // The current version equals the offered one, so the run is refused with "Already latest", and
  // no further reinitialize reaches the bus.
  Outcome again = cli_.run({"update", "--name", "orvik-core", "--current-version", "1.0.1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: Kind(Other): \"Already latest\"\n");
  EXPECT_EQ(reinit_requests(), 1u);
}

}  // namespace
