// NodeJS: fetch when missing, one probe per object, the executable's place by system kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "dependency/nodejs.h"
#include "platform/probe.h"
#include "logging/log.h"
#include "support/processes.h"
#include "unit/dependency/dep_test_util.h"

using namespace orvik;
using namespace deptest;
using dependency::DependencyState;
using dependency::NodeJS;

namespace {

// Where the stand-ins record their runs: they run as the components' account.
fs::path records(const DepEnv& env) { return orvik::testing::account_writable_dir(env.root() / "records"); }

// A stand-in node that records each run, as the user id it ran as, in <root>/records/runs.
void fake_node(const DepEnv& env, const fs::path& exe, fs::perms mode = fs::perms(0755)) {
  // Each run appends one line holding the output of `id -u` to the runs file and then exits 3. The
  // default mode 0755 makes it runnable. Callers pass 0644 to get a file that exists but cannot be
  // started.
  write_script(exe, "id -u >> \"" + (records(env) / "runs").string() + "\"\nexit 3\n", mode);
}

// Counts runs by newlines, since each run of the script appends exactly one line. For example,
// "<uid>\n<uid>\n" counts as 2.
int runs(const DepEnv& env) {
  std::string s = read_text(records(env) / "runs");
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

// The script is in place before prepare, so no fetch happens. It exits with status 3, yet prepare
// succeeds, which shows that a program that starts counts as found whatever its status. The second
// prepare must not probe again (runs stays 1) and logs that the instance is already running.
TEST(NodeJS, ProbesOnceAndIgnoresTheExitStatus) {
  DepEnv env;
  env.serve();
  NodeJS node(env.root());
  fake_node(env, node.path() / "node");
  log::Capture cap;
  auto st = node.prepare();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(node.state(), DependencyState::Prepared);
  EXPECT_TRUE(cap.contains(log::Level::Trace, "found node.exe"));
  EXPECT_EQ(runs(env), 1);
  // The package's program runs as the components' account, never as root.
  if (::geteuid() == 0) {
    // Under root the file must hold exactly one line with the components' account uid. When the
    // test is not root, this comparison is skipped.
    EXPECT_EQ(read_text(records(env) / "runs"), std::to_string(orvik::testing::service_account_uid()) + "\n");
  }
  ASSERT_TRUE(node.prepare().ok());
  EXPECT_EQ(runs(env), 1);
  EXPECT_TRUE(cap.contains(log::Level::Trace, "This instance is already running"));
  // Zero requests in total: neither prepare call went to the server.
  EXPECT_EQ(env.server().total_requests(), 0);
  // With the one-argument constructor the executable sits directly under path(), not under bin/ as
  // in the Linux form.
  auto exe = node.get_executable_path();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, node.path() / "node");
}

// The archive's only entry, "node", is a script that appends one "run" line. So runs == 1 shows
// that the unpacked program was probed once after the fetch.
TEST(NodeJS, FetchesAndUnpacksWhenMissing) {
  DepEnv env;
  fs::path pkg = env.repo_file("node", "node-v18.20.4-win-x64.tar.gz");
  fs::create_directories(pkg.parent_path());
  pmtest::write_tar_gz(pkg, {{"node", "#!/bin/sh\necho run >> \"" + (records(env) / "runs").string() + "\"\n", AE_IFREG, 0755}});
  // The checksum is taken from the finished archive, so it is added only after write_tar_gz. Both
  // steps come before serve.
  add_checksum(pkg);
  env.serve();
  NodeJS node(env.root());
  log::Capture cap;
  auto st = node.prepare();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(cap.contains(log::Level::Info, "NodeJS not found ..."));
  EXPECT_EQ(runs(env), 1);
  // The package is requested exactly once, under the /windows/ prefix, which matches the default
  // system kind of the one-argument constructor.
  EXPECT_EQ(env.server().requests("/windows/node/node-v18.20.4-win-x64.tar.gz"), 1);
}

// Two separate objects share one env. The first has an empty directory and fails with NotFound,
// naming the expected path. The second has a file without execute permission and fails with Other
// plus a warning. Both stay NotPrepared.
TEST(NodeJS, ProbeFailures) {
  DepEnv env;
  env.serve();
  {
    NodeJS node(env.root());
    // The directory exists but holds no node file, so the failure comes from the missing-file
    // check.
    fs::create_directories(node.path());
    auto st = node.prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(st.error().message, "Asset not found at location " + (node.path() / "node").string());
    EXPECT_EQ(node.state(), DependencyState::NotPrepared);
  }
  {
    NodeJS node(env.root());
    // The file exists, so the missing-file check passes, but starting it fails.
    fake_node(env, node.path() / "node", fs::perms(0644));  // cannot be started
    log::Capture cap;
    auto st = node.prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::Other);
    EXPECT_EQ(st.error().message, "Attempt to run node.exe failed");
    EXPECT_TRUE(cap.contains(log::Level::Warn, "node.exe is not executable."));
    EXPECT_EQ(node.state(), DependencyState::NotPrepared);
  }
}

// The same object is prepared three times, so a failed prepare leaves it ready to retry. The Linux
// form looks in bin/node and names the program "node" rather than "node.exe" in its messages.
TEST(NodeJS, LinuxForm) {
  DepEnv env;
  env.serve();
  NodeJS node(env.root(), SupportedOsType::Linux);
  fs::create_directories(node.path());
  auto st = node.prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Asset not found at location " + (node.path() / "bin/node").string());

  fake_node(env, node.path() / "bin/node", fs::perms(0644));
  log::Capture cap;
  st = node.prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Attempt to run node failed");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "node is not executable."));

  // Rewritten with the default 0755, so this third prepare can start it.
  fake_node(env, node.path() / "bin/node");
  ASSERT_TRUE(node.prepare().ok());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "found node executable"));
  EXPECT_EQ(*node.get_executable_path(), node.path() / "bin/node");
}

// get_executable_path alone sets the state to UnsupportedOs and logs an error.
TEST(NodeJS, UnsupportedSystem) {
  DepEnv env;
  env.serve();
  NodeJS node(env.root(), SupportedOsType::NotSupported);
  log::Capture cap;
  auto exe = node.get_executable_path();
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(exe.error().message, "Unsupported OS");
  EXPECT_EQ(node.state(), DependencyState::UnsupportedOs);
  EXPECT_TRUE(cap.contains(log::Level::Error, "Unsupported OS"));

  // After the fetch step, whatever the state.
  fake_node(env, node.path() / "node");
  // Even with a runnable file at path()/node, prepare fails with Unsupported and the state does
  // not change.
  auto st = node.prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(node.state(), DependencyState::UnsupportedOs);
}

// The script sleeps 60 s against a 300 ms limit. probe_program still returns ok and finishes well
// under 20 s. Because of `exec sleep`, the sleeping process keeps the pid written by `echo $$`.
TEST(Probe, AProgramThatDoesNotEndIsKilledAndCountsAsStarted) {
  DepEnv env;
  fs::path prog = env.root() / "slow";
  const fs::path pid_file = records(env) / "slow.pid";
  write_script(prog, "echo $$ > \"" + pid_file.string() + "\"\nexec sleep 60\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::probe_program(prog, {}, std::chrono::milliseconds(300)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  pid_t pid = std::stoi(read_text(pid_file));
  // Signal 0 only checks whether the process exists; a nonzero result means the killed process is
  // gone.
  EXPECT_NE(::kill(pid, 0), 0);
}
