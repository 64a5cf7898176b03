// Which processes and listeners are a component's own, and the wait for them to end, against real
// processes started here.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "component/processes.h"
#include "platform/process.h"
#include "support/ports.h"
#include "support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace proc = orvik::platform::process;
using namespace orvik::component;
using namespace std::chrono_literals;
using orvik::testing::free_port;
using orvik::testing::SilentListener;

// A shell that keeps a child of its own, in a group of its own; killed when it goes.
class Tree {
 public:
  Tree() {
    proc::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 60 & wait"};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    o.new_process_group = true;
    auto c = proc::spawn(o);
    EXPECT_TRUE(c.ok());
    child_ = std::move(*c);
    // Until the child the shell forked runs sleep (right after the fork it still runs the shell).
    for (int i = 0; i < 500 && !leaf_runs_sleep(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Tree() {
    (void)proc::signal_group(root(), SIGKILL);
    (void)child_.wait();
  }
  pid_t root() const { return child_.pid(); }
  pid_t leaf() const { return proc::children(root()).front(); }
  proc::Child& child() { return child_; }

 private:
  bool leaf_runs_sleep() const {
    const auto c = proc::children(root());
    if (c.empty()) return false;
    auto image = proc::image_path(c.front());
    return image.ok() && image->filename() == "sleep";
  }
  proc::Child child_;
};

}  // namespace

TEST(OwnProcesses, RootsTreesGroupsClaimsAndTheirProgram) {
  Tree tree;
  const pid_t root = tree.root(), leaf = tree.leaf();
  const fs::path sh = *proc::image_path(root);
  const fs::path sleep = *proc::image_path(leaf);
  const uid_t me = ::geteuid();  // the processes here run as this test
  struct Case {
    const char* what;
    OwnProcesses own;
    bool root_ours, leaf_ours, self_ours;
  } cases[] = {
      {"nothing known", OwnProcesses{.uid = me}, false, false, false},
      {"the root and what is below it", OwnProcesses{.roots = {root}, .uid = me}, true, true, false},
      {"the leaf alone", OwnProcesses{.roots = {leaf}, .uid = me}, false, true, false},
      {"the group", OwnProcesses{.group = root, .uid = me}, true, true, false},
      {"the root while it runs its program, and what is below it", OwnProcesses{.roots = {root}, .program = sh, .uid = me},
       true, true, false},
      {"the group members that run the program", OwnProcesses{.group = root, .program = sleep, .uid = me}, false,
       true, false},
      {"any process of the program", OwnProcesses{.program = sleep, .uid = me}, false, true, false},
      {"a root that runs another program", OwnProcesses{.roots = {root}, .program = "/nonexistent", .uid = me},
       false, false, false},
      {"a claim without a record of ours", OwnProcesses{.claimed = {root}, .uid = me}, true, true, false},
      {"a claim of another program", OwnProcesses{.program = sleep, .claimed = {root}, .uid = me}, false, false,
       false},
      {"a claim beside a record of ours counts for nothing", OwnProcesses{.roots = {leaf}, .claimed = {root}, .uid = me},
       false, true, false},
      {"the root and its tree, run by another account", OwnProcesses{.roots = {root}, .uid = me + 1}, false, false,
       false},
      {"a claim run by another account", OwnProcesses{.claimed = {root}, .uid = me + 1}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(owns(c.own, root), c.root_ours);
    EXPECT_EQ(owns(c.own, leaf), c.leaf_ours);
    EXPECT_EQ(owns(c.own, ::getpid()), c.self_ours);
  }
  EXPECT_EQ(live_members(OwnProcesses{.roots = {root}, .uid = me}), (std::vector<pid_t>{root, leaf}));
  // Once the root is gone its orphan is still a member of the group.
  ::kill(root, SIGKILL);
  (void)tree.child().wait();
  EXPECT_TRUE(proc::process_running(leaf));
  EXPECT_FALSE(running(OwnProcesses{.roots = {root}, .uid = me}));
  EXPECT_EQ(live_members(OwnProcesses{.roots = {root}, .group = root, .uid = me}), std::vector<pid_t>{leaf});
  EXPECT_TRUE(owns(OwnProcesses{.group = root, .uid = me}, leaf));
}

// The end of what is ours signals each member, never the whole group: a member of the group that is not ours
// (another program here) lives on.
TEST(OwnProcesses, TheEndReachesOnlyWhatIsOurs) {
  Tree tree;
  const pid_t root = tree.root(), leaf = tree.leaf();
  const OwnProcesses own{.group = root, .program = *proc::image_path(root), .uid = ::geteuid()};
  EXPECT_FALSE(signal_if_ours(own, leaf, SIGKILL));
  EXPECT_TRUE(end_all(own, 5s, "the thing").ok());
  EXPECT_FALSE(proc::process_running(root));
  EXPECT_TRUE(proc::process_running(leaf));
}

TEST(OwnProcesses, TheWaitForTheEndNamesWhatStillRuns) {
  Tree tree;
  const OwnProcesses own{.roots = {tree.root()}, .uid = ::geteuid()};
  auto st = await_ended(own, 0ms, "the thing");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, orvik::IoErrorKind::Other);
  EXPECT_EQ(st.error().text().rfind("the thing still runs: pid " + std::to_string(tree.root()) + " (", 0), 0u)
      << st.error().text();
  EXPECT_NE(st.error().text().find("pid " + std::to_string(tree.leaf()) + " ("), std::string::npos);
  // A kill while it waits: ended (a zombie that waits for its parent has ended).
  ASSERT_TRUE(proc::signal_group(tree.root(), SIGKILL).ok());
  EXPECT_TRUE(await_ended(own, 5s, "the thing").ok());
  EXPECT_TRUE(await_ended(OwnProcesses{}, 0ms, "nothing").ok());
}

// A process with much memory takes a while to end after it let go of its program (a database server's end):
// the wait lasts until it has ended, since it holds its files and ports until then.
TEST(OwnProcesses, TheWaitLastsUntilAnEndUnderWayIsOver) {
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    // Only calls safe after a fork: small pages, so that letting them go takes a tenth of a second.
    constexpr std::size_t kBytes = std::size_t{256} << 20;
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) ::_exit(1);
    ::madvise(p, kBytes, MADV_NOHUGEPAGE);
    std::memset(p, 1, kBytes);
    char c = 0;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  struct Reaped {  // also when an assertion ends the test early
    pid_t pid;
    int status = -1;
    ~Reaped() {
      if (status != -1) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  } child{pid};
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const OwnProcesses own{.roots = {pid}, .program = *proc::image_path(pid), .uid = ::geteuid()};
  ASSERT_TRUE(running(own));
  ::close(go[1]);
  const auto ended = await_ended(own, 60s, "the thing");
  const bool still_there = proc::process_running(pid);
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_FALSE(still_there) << "the wait ended while the process was still ending";
  ASSERT_EQ(::waitpid(pid, &child.status, 0), pid);
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
}

// Any account names its programs as it likes, and their paths reach the log: one with a line feed and ESC
// in its name shows escaped.
TEST(OwnProcesses, AProgramsPathShowsEscaped) {
  orvik::testing::TempRoot tmp;
  const fs::path program = tmp.path() / "sle\nep\x1b[2K";
  fs::copy_file("/bin/sleep", program);
  proc::SpawnOptions o;
  o.program = program;
  o.args = {"60"};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto c = proc::spawn(o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(describe_process(c->pid()),
            "pid " + std::to_string(c->pid()) + " (" + tmp.path().string() + R"(/sle\nep\u{1b}[2K))");
  (void)c->signal(SIGKILL);
  (void)c->wait();
}

TEST(OwnProcesses, PortHolders) {
  const SilentListener mine;  // held by this process
  Tree other;
  struct Case {
    const char* what;
    OwnProcesses own;
    bool ours;
  } cases[] = {
      {"held by another program", OwnProcesses{.roots = {other.root()}, .uid = ::geteuid()}, false},
      {"held by one of ours", OwnProcesses{.roots = {::getpid()}, .uid = ::geteuid()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = port_holder(mine.port(), c.own);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(h->pid, std::optional<pid_t>(::getpid()));
    EXPECT_EQ(h->ours, c.ours);
    orvik::Status st = check_port_not_foreign("thing", mine.port(), c.own);
    EXPECT_EQ(st.ok(), c.ours);
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, orvik::IoErrorKind::AddrInUse);
      EXPECT_EQ(st.error().text().rfind("thing: port " + std::to_string(mine.port()) + " is held by pid " +
                                            std::to_string(::getpid()) + " (",
                                        0),
                0u)
          << st.error().text();
      EXPECT_NE(st.error().text().find("), which is not ours"), std::string::npos);
    }
  }
  const std::uint16_t nobody = free_port();
  auto h = port_holder(nobody, OwnProcesses{});
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->free());
  EXPECT_TRUE(check_port_not_foreign("thing", nobody, OwnProcesses{}).ok());
}

// A listener whose holder cannot be seen (another account's process, looked at without root) is taken.
TEST(OwnProcesses, AHolderThatCannotBeSeenHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look from an account that cannot see the holder";
  const SilentListener mine;  // held by this process
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An unprivileged account cannot read the parent's descriptors; this copy of the socket goes.
    ::close(mine.fd());
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto h = port_holder(mine.port(), OwnProcesses{});
    if (h.ok()) ::_exit(11);
    if (h.error().kind != orvik::IoErrorKind::AddrInUse) ::_exit(12);
    if (h.error().text() != "port " + std::to_string(mine.port()) + " is held by a process whose owner cannot be seen")
      ::_exit(13);
    ::_exit(check_port_not_foreign("thing", mine.port(), OwnProcesses{}).ok() ? 14 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessGroups, OnlyOneProgramsGroupIsEverAddressed) {
  for (std::int64_t group : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{::getpgrp()}}) {
    SCOPED_TRACE(group);
    EXPECT_TRUE(proc::group_members(group).empty());
    EXPECT_FALSE(proc::signal_group(group, 0).ok());
  }
  Tree tree;
  EXPECT_EQ(proc::group_members(tree.root()), (std::vector<pid_t>{tree.root(), tree.leaf()}));
  EXPECT_EQ(*proc::process_group(tree.leaf()), tree.root());
}
