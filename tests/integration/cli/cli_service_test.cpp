// orvik_cli's four service actions on the platform's service layer, with the real orvik_bus registered as
// "OrvikBUS": what the registration holds after an install and a re-install, a start that the control API
// answers through, a stop and a removal that end the program cleanly, and the failures each action reports.
// The installation directory is the client's working directory, as an operator runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "common/path_text.h"
#include "orvik_settings.h"
#include "fixtures/bus_program.h"
#include "platform/process.h"
#include "platform/services.h"
#include "service_actions.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;
namespace services = orvik::platform::services;
using namespace std::chrono_literals;
using namespace orvik::testing;
using orvik::testing::cli::CliRoot;
using orvik::testing::cli::Outcome;

namespace {

constexpr const char* kName = "OrvikBUS";

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

class CliService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A started service is reparented away from whoever started it: to this process, which can then see
    // how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    install_ = fs::canonical(cli_.root());
    port_ = cli::install_conf_on_free_port(install_);
    fs::create_symlink(ORVIK_BUS_PROGRAM, install_ / "orvik_bus");
  }

  void TearDown() override {
    for (pid_t child : orvik::platform::process::children(::getpid())) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  Outcome run(const std::vector<std::string>& args) { return cli_.run(args); }

  // A run that logged nothing at error level.
  void ok(const std::vector<std::string>& args) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << shown(args) << r.err;
    EXPECT_EQ(r.err, "") << shown(args);
    EXPECT_EQ(r.out, "") << shown(args);
  }

  // A run that ended with status 1 after logging `line` at error level (also on standard error).
  void logged_failure(const std::vector<std::string>& args, const std::string& line) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << shown(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(" ERROR orvik_cli - " + line + "\r\n"), std::string::npos) << shown(args) << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << "the log lines are the report: " << r.err;
    EXPECT_NE(cli_.log_text().find(": ERROR - " + line + "\r\n"), std::string::npos) << cli_.log_text();
  }

  std::optional<services::ServiceConfig> registration() const {
    auto svc = services::open(kName);
    if (!svc.ok()) return std::nullopt;
    auto config = svc->config();
    if (!config.ok()) return std::nullopt;
    return *config;
  }

  services::ServiceStatus status() const {
    auto svc = services::open(kName);
    if (!svc.ok()) return {};
    auto st = svc->query_status();
    return st.ok() ? *st : services::ServiceStatus{};
  }

  // The control API answers a status request of the client (bounded: the program starts in moments).
  bool answers_status_all() {
    for (int i = 0; i < 600; ++i) {
      Outcome r = run({"--status", "all"});
      if (r.status == 0) {
        EXPECT_EQ(r.out, kAllUninitialized + "\n");
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The exit status of the service's program once it has ended (it is this process's child by now).
  std::optional<int> exit_of(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return std::nullopt;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  size_t count(const std::string& text, const std::string& part) const {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  CliRoot cli_;  // its platform directory is the test's while it lives
  ServiceGuard service_guard_{kName};
  fs::path install_;
  std::uint16_t port_ = 0;
};

TEST_F(CliService, InstallRegistersAndAReinstallKeepsTheAccount) {
  ok({"--install-service", install_.string()});
  auto reg = registration();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->display_name, kName);
  EXPECT_EQ(reg->executable, install_ / "orvik_bus");
  EXPECT_EQ(reg->arguments, (std::vector<std::string>{"--root-path", install_.string()}));
  EXPECT_EQ(reg->start_type, services::StartType::Auto);
  EXPECT_EQ(reg->account, "");
  EXPECT_EQ(reg->description, "OrvikBUS service from Orvik Technologies");
  EXPECT_EQ(count(cli_.log_text(), "INFO - Done installing service\r\n"), 1u);

  // Set by hand on the registration.
  {
    auto svc = services::open(kName);
    ASSERT_TRUE(svc.ok());
    services::ServiceConfig hand = *reg;
    hand.account = "nobody";
    hand.start_type = services::StartType::Demand;
    ASSERT_TRUE(svc->change_config(hand).ok());
    ASSERT_TRUE(svc->set_description("described by hand").ok());
  }
  // A relative data root is made absolute against the client's directory; the installation directory may
  // be given relative too.
  ok({"--install-service", ".", "--root-path", "data"});
  reg = registration();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->executable, install_ / "orvik_bus");
  EXPECT_EQ(reg->arguments, (std::vector<std::string>{"--root-path", (install_ / "data").string()}));
  EXPECT_EQ(reg->start_type, services::StartType::Auto);
  EXPECT_EQ(reg->account, "nobody");
  EXPECT_EQ(reg->description, "described by hand");
  EXPECT_EQ(count(cli_.log_text(), "Done installing service"), 1u) << "changed in place, not created";

  ok({"--install-service", install_.string(), "--root-path", "/srv/orvik data"});
  EXPECT_EQ(registration()->arguments, (std::vector<std::string>{"--root-path", "/srv/orvik data"}));
}

TEST_F(CliService, InstallFailuresEndWithStatusOne) {
  const fs::path missing = install_ / "missing";
  logged_failure({"--install-service", missing.string()},
                 "Failed to install service Kind(NotFound) code 2: \"No such file or directory (os error 2)\"");
  EXPECT_FALSE(registration());

  // A file given as the directory: the program's path cannot be looked at, and nothing is registered.
  const fs::path file = install_ / "a-file";
  write_text(file, "x");
  logged_failure({"--install-service", file.string()},
                 "Cannot stat file path " + (file / "orvik_bus").string() +
                     " err Kind(Other) code 20: \"Not a directory (os error 20)\"");
  EXPECT_FALSE(registration());

  // Without the program the registration is made all the same, and the run still reports the error.
  const fs::path bare = install_ / "bare";
  fs::create_directory(bare);
  logged_failure({"--install-service", bare.string()}, "Asset not found at location " + (bare / "orvik_bus").string());
  ASSERT_TRUE(registration());
  EXPECT_EQ(registration()->executable, bare / "orvik_bus");
  ASSERT_TRUE(services::open(kName)->delete_service(1s).ok());

  // Data roots the service layer would expand or a shell would read.
  for (std::string root : {"/srv/$HOME", "/srv/${PATH}", "/srv/a\"b", "/srv/`id`", "/srv/a\tb"}) {
    SCOPED_TRACE(root);
    logged_failure({"--install-service", install_.string(), "--root-path", root},
                   "Failed to install service Kind(InvalidInput): " +
                       orvik::quoted_text("the data root " + orvik::quoted_form(root) +
                                          " holds a character the service cannot take ($, \", ` or a control "
                                          "character)"));
    EXPECT_FALSE(registration());
  }

  // A data root below a directory the components' account cannot enter.
  if (account_switch_unavailable().empty()) {
    const fs::path closed = cli_.base() / "closed";
    fs::create_directories(closed / "data");
    fs::permissions(closed, fs::perms(0700));
    logged_failure({"--install-service", install_.string(), "--root-path", (closed / "data").string()},
                   "Failed to install service Kind(PermissionDenied): " +
                       orvik::quoted_text("the account " + orvik::quoted_text(orvik::settings::kServiceAccount) +
                                          " cannot enter " + orvik::quoted_form(closed) +
                                          " (owner root, mode 0700) on the way to the data root " +
                                          orvik::quoted_form(closed / "data") +
                                          ": choose a place it can reach (for example below /var/lib), or let it "
                                          "through with chmod o+x " + orvik::quoted_form(closed)));
    EXPECT_FALSE(registration());
  }

  // The service layer cannot be reached: a file where its directory belongs.
  const fs::path blocked = cli_.base() / "blocked";
  write_text(blocked, "not a directory");
  cli_.set_env("ORVIK_PLATFORM_DIR", blocked.string());
  Outcome r = run({"--install-service", install_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" ERROR orvik_cli - Error creating service manager Kind("), std::string::npos) << r.err;
}

// An installation directory whose name is not UTF-8 text, as an operator runs it: "cd" there and "."; the
// registration is written (its texts with the invalid byte replaced), and changed in place the second time.
TEST_F(CliService, ADirectoryNameThatIsNotUtf8IsRegisteredAndChanged) {
  const fs::path dir = install_ / "d\xFF";
  fs::create_directory(dir);
  struct Case {
    const char* what;
    bool with_program;
  };
  for (const Case& c : {Case{"without the program", false}, Case{"with the program", true}}) {
    SCOPED_TRACE(c.what);
    if (c.with_program) fs::create_symlink(ORVIK_BUS_PROGRAM, dir / "orvik_bus");
    for (const char* round : {"created", "changed"}) {
      SCOPED_TRACE(round);
      Outcome r = cli_.run_in(dir, {"--install-service", "."});
      EXPECT_EQ(r.status, c.with_program ? 0 : 1) << r.err;
      if (c.with_program)
        EXPECT_EQ(r.err, "");
      else
        EXPECT_NE(r.err.find(" ERROR orvik_cli - Asset not found at location not_valid_path\r\n"), std::string::npos)
            << r.err;
      const std::string file = read_text(cli_.platform_dir() / "services" / "OrvikBUS.json");
      EXPECT_TRUE(orvik::is_valid_utf8(file)) << file;
      auto reg = registration();
      ASSERT_TRUE(reg);
      const std::string shown = install_.string() + "/d\xEF\xBF\xBD";
      EXPECT_EQ(reg->executable, fs::path(shown) / "orvik_bus");
      EXPECT_EQ(reg->arguments, (std::vector<std::string>{"--root-path", shown}));
    }
    EXPECT_EQ(count(read_text(dir / "orvik_cli.log"), "Done installing service"), 1u)
        << "created once, then changed in place";
  }
}

TEST_F(CliService, StartAnswersThroughTheServiceAndStopEndsItCleanly) {
  ok({"--install-service", install_.string()});
  ok({"--start-service", "true"});
  ASSERT_TRUE(answers_status_all()) << read_text(cli_.platform_dir() / "services" / "OrvikBUS.log");
  const auto running = status();
  EXPECT_EQ(running.state, services::ServiceState::Running);
  ASSERT_TRUE(running.pid);
  // The program knows it runs as the service. It reports that from its own thread once the server is up, so
  // the line may come just after the first answer.
  EXPECT_TRUE(wait_until([&] {
    return read_text(install_ / "tmp" / "orvik_bus.log").find("INFO - Started") != std::string::npos;
  })) << read_text(install_ / "tmp" / "orvik_bus.log");

  // Running: not started again.
  ok({"--start-service", "false"});
  EXPECT_EQ(status().pid, running.pid);
  EXPECT_NE(cli_.log_text().find("TRACE - OrvikBUS has been started.\r\n"), std::string::npos);

  ok({"--stop-service", "true"});
  EXPECT_EQ(exit_of(*running.pid), 0);
  EXPECT_EQ(status().state, services::ServiceState::Stopped);
  EXPECT_TRUE(registration()) << "stopping keeps the registration";

  // Stopped: nothing to send, and the same line.
  ok({"--stop-service", "true"});
  EXPECT_EQ(count(cli_.log_text(), "TRACE - OrvikBUS is stopped.\r\n"), 2u);

  // And it starts again.
  ok({"--start-service", "true"});
  ASSERT_TRUE(answers_status_all());
  const auto again = status();
  ASSERT_TRUE(again.pid);
  EXPECT_NE(again.pid, running.pid);
  ok({"--stop-service", "true"});
  EXPECT_EQ(exit_of(*again.pid), 0);
}

TEST_F(CliService, UninstallStopsARunningServiceAndRemovesIt) {
  ok({"--install-service", install_.string()});
  ok({"--start-service", "true"});
  ASSERT_TRUE(answers_status_all());
  const auto running = status();
  ASSERT_TRUE(running.pid);

  ok({"--uninstall-service", "true"});
  EXPECT_NE(cli_.log_text().find("INFO - OrvikBUS service is deleted.\r\n"), std::string::npos) << cli_.log_text();
  EXPECT_FALSE(registration());
  EXPECT_EQ(exit_of(*running.pid), 0);
  EXPECT_FALSE(fs::exists(cli_.platform_dir() / "services" / "OrvikBUS.json"));

  // A stopped one goes at once.
  ok({"--install-service", install_.string()});
  ok({"--uninstall-service", "false"});
  EXPECT_FALSE(registration());
}

TEST_F(CliService, ActionsOnNoServiceReportIt) {
  const std::string none = "OrvikBUS has not been started on this machine Kind(NotFound): " +
                           orvik::quoted_text("service \"OrvikBUS\" does not exist as an installed service");
  for (const char* action : {"--uninstall-service", "--start-service", "--stop-service"}) {
    SCOPED_TRACE(action);
    logged_failure({action, "true"}, none);
  }
}

// The stop before a self-update asks and returns; it logs nothing and says what the operator can do.
TEST_F(CliService, StopForUpdateAsksAndReturns) {
  auto missing = orvik::cli::stop_orvik_bus_service_for_update();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, orvik::IoErrorKind::Other);
  EXPECT_EQ(missing.error().message,
            "Could not open Windows service OrvikBUS. Install the service or stop orvik_bus manually, then retry. "
            "Kind(NotFound): " +
                orvik::quoted_text("service \"OrvikBUS\" does not exist as an installed service"));

  ok({"--install-service", install_.string()});
  EXPECT_TRUE(orvik::cli::stop_orvik_bus_service_for_update().ok()) << "a stopped service needs nothing";
  ok({"--start-service", "true"});
  ASSERT_TRUE(answers_status_all());
  const auto running = status();
  ASSERT_TRUE(running.pid);
  auto asked = orvik::cli::stop_orvik_bus_service_for_update();
  EXPECT_TRUE(asked.ok()) << asked.error().message;
  EXPECT_EQ(exit_of(*running.pid), 0);
  EXPECT_EQ(status().state, services::ServiceState::Stopped);
}

}  // namespace
