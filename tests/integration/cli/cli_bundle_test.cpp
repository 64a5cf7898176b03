// The client's bundle as the build makes it, handed to the real updater on an installation of its own inside a
// directory only root may enter (mode 0700), as an operator may put one. A bundle without the database exchange
// is refused with nothing replaced; the real one is placed whole, and the placed orvik_bus, with the build tree
// out of its reach (a mount namespace of its own, an empty file system over the build directory), installs and
// starts PostgreSQL and reads its status.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/bus_program.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "selfupdate/checksum_file.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

namespace {

const fs::path kBundle = ORVIK_CLIENT_BUNDLE;

struct Program {
  const char* name;
  const char* built;
};
const std::vector<Program> kPrograms = {{"updater", ORVIK_UPDATER_PROGRAM},
                                        {"orvik_cli", ORVIK_CLI_PROGRAM},
                                        {"orvik_bus", ORVIK_BUS_PROGRAM},
                                        {"orvik_pq_exchange", ORVIK_PQ_EXCHANGE_PROGRAM}};

class ClientBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The copy-updater step the updater leaves running ends up as a child of this process, which reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path closed = temp_.base() / "closed";
    install_ = closed / "orvik";
    fs::create_directories(install_ / "tmp");
    fs::permissions(closed, fs::perms(0700));
    // An installation from before the bundle carried the exchange: the built updater, an old client and service.
    fs::copy_file(ORVIK_UPDATER_PROGRAM, install_ / "updater");
    write_text(install_ / "orvik_cli", "#!/bin/sh\necho 'orvik_cli v1.0.6'\n", fs::perms(0755));
    write_text(install_ / "orvik_bus", "#!/bin/sh\necho 'orvik_bus v0.0.9'\n", fs::perms(0755));
  }

  void TearDown() override {
    kill_processes_below(temp_.base());
    for (pid_t child : orvik::platform::process::children(::getpid())) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  fs::path lock() const { return install_ / "tmp" / "orvik-bus-cli.update.lock"; }

  // What the client leaves for the updater (the package with its checksum file and the lock of a client that
  // has ended), then the updater's run.
  RunResult update_with(const fs::path& bundle) {
    const fs::path package = install_ / "tmp" / kBundle.filename();
    fs::copy_file(bundle, package, fs::copy_options::overwrite_existing);
    write_text(fs::path(package.string() + ".checksum"), *orvik::package_manager::sha256_file(package) + "\n");
    const std::string client = std::to_string(ended_pid());
    write_text(lock(), "{\n  \"owner_pid\": " + client + ",\n  \"started_unix\": 1\n}");
    return run_captured(Launch{.argv = {(install_ / "updater").string(), "--package", package.string(),
                                        "--install-dir", install_.string(), "--wait-pid", client, "--lock-path",
                                        lock().string()},
                               .cwd = install_});
  }

  TempRoot temp_;
  fs::path install_;
};

TEST_F(ClientBundle, PlacedInAClosedDirectoryItManagesPostgresqlWithoutTheBuildTree) {
  const std::string built = ORVIK_BINARY_DIR;
  ASSERT_TRUE(fs::is_regular_file(kBundle)) << "the build makes the bundle";
  // Its checksum file as the client checks it.
  ASSERT_TRUE(orvik::selfupdate::verify_sha256_hex_file(kBundle, orvik::selfupdate::checksum_path(kBundle)).ok());

  {
    SCOPED_TRACE("without the database exchange");
    const fs::path without = temp_.base() / kBundle.filename();
    fs::copy_file(kBundle, without);
    ASSERT_EQ(run_program({"zip", "-q", "-d", without.string(), "orvik_pq_exchange"}).status, 0);
    const auto outside_tmp = [](const fs::path& rel) { return rel == "tmp"; };
    const TreeSnapshot before = snapshot_tree(install_, outside_tmp);
    const RunResult refused = update_with(without);
    EXPECT_EQ(refused.status, 1);
    const std::string head = "Error: Kind(NotFound): \"new orvik_pq_exchange not found in package at " +
                             (install_ / "tmp" / "bus-cli-update-").string();
    EXPECT_EQ(refused.err.rfind(head, 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("/orvik_pq_exchange\"\n"), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot_tree(install_, outside_tmp), before) << "nothing replaced";
    EXPECT_FALSE(fs::exists(lock())) << "the lock is given back";
  }

  const RunResult placed = update_with(kBundle);
  ASSERT_EQ(placed.status, 0) << placed.err;
  ASSERT_TRUE(wait_until([&] { return !fs::exists(lock()); }, 60s))
      << read_text(install_ / "tmp" / "orvik-bus-cli.update.log");
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(*orvik::package_manager::sha256_file(install_ / p.name), *orvik::package_manager::sha256_file(p.built));
    EXPECT_EQ(mode_of(install_ / p.name) & 0777, 0755u);
  }

  // The placed orvik_bus in a mount namespace of its own, where the build directory is an empty file system.
  const fs::path launcher = temp_.base() / "unreachable-build";
  write_text(launcher,
             "#!/bin/sh\nexec unshare --mount --propagation private sh -c "
             "'mount -t tmpfs -o mode=0755 tmpfs \"$0\" && exec \"$@\"' '" + built + "' '" +
                 (install_ / "orvik_bus").string() + "' \"$@\"\n",
             fs::perms(0755));
  BusProgram bus(launcher, ORVIK_TEST_PACKAGES);
  ASSERT_TRUE(bus.start());
  const std::string seen = "/proc/" + std::to_string(bus.pid());
  EXPECT_EQ(fs::read_symlink(seen + "/exe"), install_ / "orvik_bus");
  EXPECT_TRUE(fs::exists(built + "/src/orvik_pq_exchange")) << "here the build tree is there";
  EXPECT_FALSE(fs::exists(seen + "/root" + built + "/src/orvik_pq_exchange")) << "there it is not";

  const Answer installed = bus.post("/reinitialize", named("postgres"));
  ASSERT_EQ(installed.status, 200) << installed.body << "\n" << bus.log_text();
  const Answer started = bus.post("/start", named("postgres"));
  ASSERT_EQ(started.status, 200) << started.body << "\n" << bus.log_text();
  const Answer status = bus.post("/status", named("postgres"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "running") << bus.log_text();
}

}  // namespace
