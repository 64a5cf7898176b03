#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "orvik_settings.h"
#include "platform/listeners.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::platform;
using namespace std::chrono_literals;
using namespace orvik::testing;
namespace fs = std::filesystem;

namespace {

const char* kHelper = PLATFORM_TEST_HELPER;

process::SpawnOptions sh(const std::string& script) {
  process::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Started while our standard output is `out` (then ours again): what the child inherits, or what a relay
// passes on.
Result<process::Child> spawn_with_stdout(const process::SpawnOptions& o, platform::UniqueFd out) {
  platform::UniqueFd saved(::dup(STDOUT_FILENO));
  if (!saved.valid() || ::dup2(out.get(), STDOUT_FILENO) != STDOUT_FILENO)
    return IoError(IoErrorKind::Other, "cannot put the test's standard output in place");
  auto child = process::spawn(o);
  ::dup2(saved.get(), STDOUT_FILENO);
  return child;
}

char proc_state(pid_t pid) {
  std::string s = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  return rp == std::string::npos || rp + 2 >= s.size() ? '?' : s[rp + 2];
}

}  // namespace

TEST(ProcessRunTest, CapturesBothStreamsSeparatelyAndTheExitStatus) {
  auto out = process::run(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.describe(), "exit status: 3");

  auto killed = process::run(sh("kill -9 $$"));
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->status.exited);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_EQ(killed->status.describe(), "signal: 9 (SIGKILL)");
}

TEST(ProcessRunTest, ProgramsThatCannotStartAreErrorsNotExitStatus127) {
  TempRoot tp;
  auto not_exec = tp.path() / "not-executable";
  write_text(not_exec, "#!/bin/sh\necho hi\n");
  ::chmod(not_exec.c_str(), 0644);
  auto file_as_dir = tp.path() / "plain-file";
  write_text(file_as_dir, "x");

  struct Case {
    std::string name;
    process::SpawnOptions opts;
    IoErrorKind kind;
    std::string says = "";  // a part of the message that names the failing step
  };
  std::vector<Case> cases;
  {
    process::SpawnOptions o;
    o.program = tp.path() / "missing-program";
    cases.push_back({"missing path", o, IoErrorKind::NotFound});
  }
  {
    process::SpawnOptions o;
    o.program = "orvik-no-such-program-anywhere";
    cases.push_back({"missing in PATH", o, IoErrorKind::NotFound});
  }
  {
    process::SpawnOptions o;
    o.program = not_exec;
    cases.push_back({"not executable", o, IoErrorKind::PermissionDenied, "executing the program"});
  }
  {
    process::SpawnOptions o = sh("true");
    o.working_dir = tp.path() / "no-such-dir";
    cases.push_back({"missing working dir", o, IoErrorKind::NotFound, "changing to the working directory"});
  }
  {
    process::SpawnOptions o = sh("true");
    o.working_dir = file_as_dir;
    cases.push_back({"working dir is a file", o, IoErrorKind::Other, "changing to the working directory"});
  }
  {
    process::SpawnOptions o = sh("true");
    o.user = "orvik-no-such-account";
    cases.push_back({"unknown account", o, IoErrorKind::NotFound});
  }
  {
    process::SpawnOptions o = sh("true");
    o.stdout_mode = process::Stdio::File;
    o.stdout_file = file_as_dir / "out.log";
    cases.push_back({"output file under a file", o, IoErrorKind::Other});
  }
  for (const auto& c : cases) {
    auto r = process::run(c.opts);
    ASSERT_FALSE(r.ok()) << c.name << " ran with " << r->status.describe();
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find("failed to start"), std::string::npos) << c.name;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.name << ": " << r.error().message;
  }
  // Nothing left behind: no zombie children of ours.
  for (pid_t c : process::children(::getpid())) EXPECT_NE(proc_state(c), 'Z') << c;
}

// Starting under the service account: its uid, gid and groups, the working directory and our other
// threads untouched; a program the account cannot run is a start failure.
TEST(ProcessRunTest, StartsUnderTheServiceAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = ::getpwnam(orvik::settings::kServiceAccount);
  ASSERT_NE(pw, nullptr);
  TempRoot tp;
  ::chmod(tp.path().c_str(), 0755);
  process::SpawnOptions o = sh("id -u; id -g; pwd; ls /proc/self/fd | wc -l");
  o.user = orvik::settings::kServiceAccount;
  o.working_dir = tp.path();
  auto out = process::run(o);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->status.success()) << out->stderr_text;
  // uid, gid, directory, and only the three standard streams plus the one ls opens.
  EXPECT_EQ(out->stdout_text, std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n" +
                                  tp.path().string() + "\n4\n");
  EXPECT_EQ(::geteuid(), 0u);  // the caller stays who it was

  auto secret = tp.path() / "root-only";
  write_text(secret, "#!/bin/sh\necho hi\n");
  ::chmod(secret.c_str(), 0700);
  process::SpawnOptions denied;
  denied.program = secret;
  denied.user = orvik::settings::kServiceAccount;
  auto r = process::run(denied);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied) << r.error().message;
  EXPECT_NE(r.error().message.find("executing the program"), std::string::npos) << r.error().message;
}

// A program below a directory the account cannot enter (an installation of mode 0700): by its path the start
// names that directory, not the program; executed from the descriptor we open it starts, when only root can
// change it. The managers' "not executable" lines name the directory the same way.
TEST(ProcessRunTest, AProgramBelowADirectoryTheAccountCannotEnter) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempRoot tp;
  const fs::path closed = tp.base() / "closed";
  fs::create_directories(closed / "sub");
  fs::permissions(closed, fs::perms(0700));
  const fs::path id = closed / "id";
  fs::copy_file("/usr/bin/id", id);
  const fs::path loose = closed / "loose-id";
  fs::copy_file("/usr/bin/id", loose);
  fs::permissions(loose, fs::perms(0775));
  const fs::path linked = closed / "linked-id";
  fs::create_symlink(id, linked);
  const auto barred = [&](const std::string& on_the_way_to) {
    return "the account " + quoted_text(settings::kServiceAccount) + " cannot enter " + quoted_form(closed) +
           " (owner root, mode 0700) on the way to " + on_the_way_to +
           ": choose a place it can reach (for example below /var/lib), or let it through with chmod o+x " +
           quoted_form(closed);
  };

  struct Case {
    std::string what;
    fs::path program;
    bool from_descriptor;
    std::optional<fs::path> cwd;
    std::string says;  // "": it runs as the account
  };
  const std::vector<Case> cases = {
      {"by its path", id, false, std::nullopt, barred("the program's directory " + quoted_form(closed))},
      {"from its descriptor", id, true, std::nullopt, ""},
      {"from its descriptor, in a working directory it cannot enter", id, true, closed / "sub",
       barred("the working directory " + quoted_form(closed / "sub"))},
      {"from its descriptor, writable by its group", loose, true, std::nullopt,
       quoted_form(loose) + " is not a regular file that only root can change"},
      {"from its descriptor, a link", linked, true, std::nullopt,
       quoted_form(linked) + " is not a regular file that only root can change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    process::SpawnOptions o;
    o.program = c.program;
    o.args = {"-u"};
    o.user = settings::kServiceAccount;
    o.exec_from_descriptor = c.from_descriptor;
    o.working_dir = c.cwd;
    auto out = process::run(o);
    if (c.says.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(out->stdout_text, std::to_string(service_account_uid()) + "\n");
      continue;
    }
    ASSERT_FALSE(out.ok()) << out->status.describe();
    EXPECT_EQ(out.error().kind, IoErrorKind::PermissionDenied) << out.error().message;
    EXPECT_EQ(out.error().message, "failed to start " + quoted_text(c.program.string()) + ": " + c.says);
  }

  // What a manager logs when its probe of a program failed.
  const fs::path open_dir = tp.base() / "open";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms(0755));
  write_text(open_dir / "not-executable", "#!/bin/sh\n", fs::perms(0644));
  struct LineCase {
    fs::path program;
    std::string line;
  };
  const std::vector<LineCase> lines = {
      {id, barred("the program's directory " + quoted_form(closed))},
      {open_dir / "not-executable", "initdb is not executable."},
  };
  for (const LineCase& c : lines) {
    SCOPED_TRACE(c.program.string());
    EXPECT_FALSE(probe_program(c.program, {}).ok());
    EXPECT_EQ(probe_failure_line(c.program, "initdb is not executable."), c.line);
  }
}

TEST(ProcessRunTest, EnvironmentAdditionsAndRemovals) {
  ::setenv("PGDATA", "/should/not/leak", 1);
  ::setenv("PGPORT", "5432", 1);
  ::setenv("ORVIK_KEEP_ME", "kept", 1);
  process::SpawnOptions o;
  o.program = "/usr/bin/env";
  o.env_remove_prefixes = {"PG"};
  o.env_remove = {"ORVIK_DROP_ME"};
  o.env_set = {{"ORVIK_ADDED", "a b"}};
  ::setenv("ORVIK_DROP_ME", "x", 1);
  auto out = process::run(o);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stdout_text.find("PGDATA="), std::string::npos);
  EXPECT_EQ(out->stdout_text.find("PGPORT="), std::string::npos);
  EXPECT_EQ(out->stdout_text.find("ORVIK_DROP_ME="), std::string::npos);
  EXPECT_NE(out->stdout_text.find("ORVIK_KEEP_ME=kept\n"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("ORVIK_ADDED=a b\n"), std::string::npos);
}

// A program decides how much it writes: a captured stream holds at most the cap (the default one unless a
// caller names another), and the program meets a closed pipe there.
TEST(ProcessRunTest, CapturedOutputStopsAtItsCap) {
  struct Case {
    std::string what;
    std::optional<std::size_t> cap;  // none: the default
    std::size_t kept;
  };
  const std::vector<Case> cases{{"default", std::nullopt, process::kCaptureCap}, {"named", 100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    process::SpawnOptions o;
    o.program = "head";
    o.args = {"-c", "16M", "/dev/zero"};
    o.stderr_mode = process::Stdio::Null;
    if (c.cap) o.capture_cap = *c.cap;
    auto out = process::run(o, 60s);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->stdout_text.size(), c.kept);
    EXPECT_EQ(out->status.signal, SIGPIPE) << out->status.describe();
  }
}

TEST(ProcessRunTest, WorkingDirectoryStdinAndOutputToAFile) {
  TempRoot tp;
  process::SpawnOptions o = sh("pwd; cat; echo done >&2");
  o.working_dir = tp.path();
  o.stdout_mode = process::Stdio::File;
  o.stdout_file = tp.path() / "out.log";
  o.stderr_mode = process::Stdio::Null;
  auto r = process::run(o, 5s);  // `cat` ends at once: stdin is /dev/null
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_EQ(r->stderr_text, "");
  EXPECT_EQ(read_text(tp.path() / "out.log"), tp.path().string() + "\n");
}

TEST(ProcessRunTest, NoDescriptorsAreInherited) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // deliberately without close-on-exec
  process::SpawnOptions o;
  o.program = kHelper;
  o.args = {"fds"};
  auto r = process::run(o);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_text, "fds: 0 1 2 \n");
}

namespace {

// Every way a start can go, successful or not, gives back every descriptor it opened here.
struct StartCase {
  std::string name;
  process::SpawnOptions opts;
  bool starts;
};

process::SpawnOptions with(process::SpawnOptions o, const std::function<void(process::SpawnOptions&)>& change) {
  change(o);
  return o;
}

void expect_no_descriptor_left(const std::vector<StartCase>& cases) {
  auto run_all = [&] {
    for (const auto& c : cases) {
      auto r = process::run(c.opts);
      EXPECT_EQ(r.ok(), c.starts) << c.name << ": " << (r.ok() ? r->status.describe() : r.error().message);
    }
    auto limited = process::run(sh("exec sleep 30"), 100ms);
    EXPECT_EQ(limited.error().kind, IoErrorKind::TimedOut);
    {
      auto dropped = process::spawn(sh("echo never read"));  // let go without waiting
      ASSERT_TRUE(dropped.ok()) << dropped.error().message;
    }
    auto job = process::JobHandle::create();
    ASSERT_TRUE(job.ok()) << job.error().message;
    job->close();
  };
  run_all();  // first uses may open lasting descriptors of the C library (account lookup)
  const std::size_t before = open_descriptor_count();
  run_all();
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace

TEST(ProcessRunTest, NoDescriptorStaysOpenHereOnAnyPath) {
  TempRoot tp;
  expect_no_descriptor_left({
      {"captured run", sh("echo out; echo err >&2"), true},
      {"missing program", with(sh(""), [&](auto& o) { o.program = tp.path() / "missing"; }), false},
      {"missing working dir", with(sh("true"), [&](auto& o) { o.working_dir = tp.path() / "missing"; }), false},
      {"error file cannot be opened after the output pipe",
       with(sh("true"), [&](auto& o) {
         o.stderr_mode = process::Stdio::File;
         o.stderr_file = tp.path() / "missing" / "err.log";
       }),
       false},
      {"null and file outputs", with(sh("echo x"), [&](auto& o) {
         o.stdout_mode = process::Stdio::File;
         o.stdout_file = tp.path() / "out.log";
         o.stderr_mode = process::Stdio::Null;
       }), true},
  });
}

TEST(ProcessRunTest, NoDescriptorStaysOpenHereWhenStartingAsTheServiceAccount) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempRoot tp;
  auto root_only = tp.path() / "root-only";
  write_text(root_only, "#!/bin/sh\necho hi\n");
  ::chmod(root_only.c_str(), 0700);
  expect_no_descriptor_left({
      {"run as the service account", with(sh("true"), [](auto& o) { o.as_service_account(); }), true},
      {"exec refused to the service account", with(sh(""), [&](auto& o) {
         o.program = root_only;
         o.as_service_account();
       }), false},
  });
}

// A child of the account never holds our own output (through it, it could rewrite or cut what we wrote):
// what it writes comes through a pipe and reaches our stream line by line, each marked as its own, with
// nothing that could start a line of ours or pass for one.
TEST(ProcessRunTest, TheAccountsInheritedOutputIsRelayedMarked) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempRoot tp;
  const std::filesystem::path ours = tp.path() / "ours.txt";
  write_text(ours, "ours\n");
  const std::string long_line(20000, 'x');
  process::SpawnOptions o = sh("readlink /proc/self/fd/1; printf 'first\\n\\033[2K\\rINFO forged\\r\\n%s\\nlast' " +
                               long_line + "; perl -e 'truncate(STDOUT, 0)'; exit 0");
  o.as_service_account();
  o.stdout_mode = process::Stdio::Inherit;
  o.stderr_mode = process::Stdio::Null;
  platform::UniqueFd file(::open(ours.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  auto child = spawn_with_stdout(o, std::move(file));
  ASSERT_TRUE(child.ok()) << child.error().message;
  const std::string mark = "[sh " + std::to_string(child->pid()) + "] ";
  auto status = child->wait();
  ASSERT_TRUE(status.ok() && status->success()) << (status.ok() ? status->describe() : status.error().message);
  ASSERT_TRUE(wait_until([&] { return read_text(ours).find(mark + "last\n") != std::string::npos; }))
      << read_text(ours);
  const std::string expected = "ours\n" + mark + "pipe:[" ;
  const std::string text = read_text(ours);
  EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  const std::string rest = text.substr(text.find('\n', expected.size()) + 1);
  EXPECT_EQ(rest, mark + "first\n" + mark + "\\x1b[2K\\x0dINFO forged\n" + mark + long_line.substr(0, 16384) + "\n" +
                      mark + long_line.substr(16384) + "\n" + mark + "last\n");
}

// On a pipe, a write longer than a page is not one piece: a long line of the account's child reaches our
// pipe as marked lines that each fit one whole write, cut between characters and escapes, escapes counted.
TEST(ProcessRunTest, TheAccountsLongLinesReachAPipeAsWholeMarkedPieces) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  process::SpawnOptions o = sh(R"(perl -e 'print "\e" x 3000, "\xc3\xa9" x 3000, "x" x 20000, "\n"'; exit 0)");
  o.as_service_account();
  o.stdout_mode = process::Stdio::Inherit;
  o.stderr_mode = process::Stdio::Null;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  platform::UniqueFd read_end(ends[0]);
  // The relay holds its own copy of the write end until it is done.
  auto child = spawn_with_stdout(o, platform::UniqueFd(ends[1]));
  ASSERT_TRUE(child.ok()) << child.error().message;
  const std::string mark = "[sh " + std::to_string(child->pid()) + "] ";
  auto status = child->wait();
  ASSERT_TRUE(status.ok() && status->success()) << (status.ok() ? status->describe() : status.error().message);
  std::string text;  // to its end: the relay has passed on everything and let go of the pipe
  ASSERT_EQ(read_all(read_end.get(), text), 0);

  std::string joined;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_LE(line.size() + 1, static_cast<std::size_t>(PIPE_BUF));
    ASSERT_EQ(line.substr(0, mark.size()), mark);
    const std::string content = line.substr(mark.size());
    std::string bare = content;
    for (std::size_t at; (at = bare.find("\\x1b")) != std::string::npos;) bare.erase(at, 4);
    EXPECT_EQ(bare.find('\\'), std::string::npos) << "an escape cut";
    EXPECT_TRUE(is_valid_utf8(content)) << "a character cut";
    joined += content;
  }
  std::string escaped;
  for (int i = 0; i < 3000; ++i) escaped += "\\x1b";
  for (int i = 0; i < 3000; ++i) escaped += "\xc3\xa9";
  escaped += std::string(20000, 'x');
  EXPECT_EQ(joined, escaped);
}

// Our stream gone (nobody reads it any more): the relay's writes fail without a SIGPIPE that would end us,
// and it reads on, so the child still gets to write all it has, many pipes' worth, and end.
TEST(ProcessRunTest, ARelayWhoseStreamIsGoneStillDrainsTheChild) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  process::SpawnOptions o = sh(R"(perl -e 'print "x" x 100, "\n" for 1..20000'; exit 0)");
  o.as_service_account();
  o.stdout_mode = process::Stdio::Inherit;
  o.stderr_mode = process::Stdio::Null;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  auto child = spawn_with_stdout(o, platform::UniqueFd(ends[1]));
  ASSERT_TRUE(child.ok()) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status.ok() && status->success()) << (status.ok() ? status->describe() : status.error().message);
}

TEST(ProcessRunTest, TimeLimitKillsAndReaps) {
  auto started = std::chrono::steady_clock::now();
  process::SpawnOptions o = sh("exec sleep 30");
  auto r = process::run(o, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (pid_t c : process::children(::getpid())) EXPECT_NE(proc_state(c), 'Z') << c;
}

TEST(ProcessRunTest, ADescendantHoldingThePipesDoesNotHangTheRun) {
  auto started = std::chrono::steady_clock::now();
  auto r = process::run(sh("sleep 30 & echo $!"), 20s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const pid_t background = std::atoi(r->stdout_text.c_str());
  ProcessTreeGuard guard(background);
  EXPECT_GT(background, 0);
  EXPECT_TRUE(r->status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProcessLivenessTest, InvalidPidsAreNotRunning) {
  for (std::int64_t pid : {0LL, -1LL, -2LL, 4294967295LL, static_cast<long long>(INT_MAX) + 1, -4294967295LL}) {
    EXPECT_FALSE(process::process_running(pid)) << pid;
    EXPECT_FALSE(process::process_running_since(pid, 0)) << pid;
    EXPECT_FALSE(process::valid_pid(pid).has_value()) << pid;
    EXPECT_EQ(process::image_path(pid).error().kind, IoErrorKind::InvalidInput) << pid;
    EXPECT_EQ(process::process_start_time(pid).error().kind, IoErrorKind::InvalidInput) << pid;
    EXPECT_TRUE(process::kill_process_tree(pid, 100ms).empty()) << pid;
    EXPECT_TRUE(process::children(pid).empty()) << pid;
  }
  EXPECT_TRUE(process::process_running(::getpid()));  // and the test process survived all of the above
}

TEST(ProcessLivenessTest, AZombieIsNotRunningAndImagePathNamesTheProgram) {
  process::SpawnOptions o;
  o.program = kHelper;
  o.args = {"tree", "0"};
  o.stdout_mode = o.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ProcessTreeGuard guard(child->pid());
  EXPECT_TRUE(process::process_running(child->pid()));
  auto img = process::image_path(child->pid());
  ASSERT_TRUE(img.ok()) << img.error().message;
  EXPECT_EQ(*img, std::filesystem::canonical(kHelper));
  auto t1 = process::process_start_time(child->pid());
  ASSERT_TRUE(t1.ok());
  EXPECT_GT(*t1, 0u);
  EXPECT_TRUE(process::process_running_since(child->pid(), *t1));
  EXPECT_FALSE(process::process_running_since(child->pid(), *t1 + 1));  // the pid taken by a later process

  ASSERT_TRUE(child->signal(SIGKILL).ok());
  ASSERT_TRUE(wait_until([&] { return proc_state(child->pid()) == 'Z'; }));
  EXPECT_FALSE(process::process_running(child->pid()));  // not yet reaped: a zombie
  EXPECT_FALSE(process::process_running_since(child->pid(), *t1));
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(process::image_path(child->pid()).error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(child->signal(SIGKILL).ok());  // reaped: the pid is no longer ours to signal
  guard.release();
}

TEST(ProcessTreeTest, ThreeLevelTreeIsKilledLeavesFirst) {
  process::SpawnOptions o;
  o.program = kHelper;
  o.args = {"tree", "2"};
  o.stdout_mode = o.stderr_mode = process::Stdio::Null;
  auto root = process::spawn(o);
  ASSERT_TRUE(root.ok()) << root.error().message;
  ProcessTreeGuard guard(root->pid());
  pid_t child = -1, grandchild = -1;
  ASSERT_TRUE(wait_until([&] {
    auto c = process::children(root->pid());
    if (c.size() != 1) return false;
    auto g = process::children(c[0]);
    if (g.size() != 1) return false;
    child = c[0];
    grandchild = g[0];
    return true;
  }));
  auto killed = process::kill_process_tree(root->pid());
  EXPECT_EQ(killed, (std::vector<pid_t>{grandchild, child, root->pid()}));
  EXPECT_FALSE(process::process_running(grandchild));
  EXPECT_FALSE(process::process_running(child));
  EXPECT_FALSE(process::process_running(root->pid()));
  auto st = root->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  guard.release();
}

// A child belongs to the thread that started it; it is a child of the process all the same.
TEST(ProcessTreeTest, ChildrenStartedByAnyThreadAreListed) {
  std::optional<process::Child> child;
  std::promise<void> started, looked;
  // The starting thread lives on while we look (once it ends, its children pass to another thread).
  std::thread starter([&] {
    auto c = process::spawn(sh("sleep 60"));
    if (c.ok()) child = std::move(*c);
    started.set_value();
    looked.get_future().wait();
  });
  started.get_future().wait();
  const auto listed = process::children(::getpid());
  looked.set_value();
  starter.join();
  ASSERT_TRUE(child.has_value());
  ProcessTreeGuard guard(child->pid());
  EXPECT_NE(std::find(listed.begin(), listed.end(), child->pid()), listed.end());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  ASSERT_TRUE(child->signal(SIGKILL).ok());
  (void)child->wait();
  guard.release();
  const auto after = process::children(::getpid());
  EXPECT_EQ(std::find(after.begin(), after.end(), child->pid()), after.end());
}

namespace {
// The helper listens on port 0 and publishes the port it got.
struct Listener {
  process::Child child;
  int port = 0;
};

Listener start_listener(const TempRoot& tp, const std::string& mode, std::vector<std::string> more = {}) {
  Listener l;
  auto port_file = tp.path() / (mode + ".port");
  process::SpawnOptions o;
  o.program = kHelper;
  o.args = {mode, port_file.string()};
  o.args.insert(o.args.end(), more.begin(), more.end());
  o.stdout_mode = o.stderr_mode = process::Stdio::Null;
  o.new_process_group = true;  // its workers outlive it in the group
  auto c = process::spawn(o);
  EXPECT_TRUE(c.ok()) << c.error().message;
  if (!c.ok()) return l;
  l.child = std::move(*c);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(port_file); }));
  l.port = std::atoi(read_text(port_file).c_str());
  return l;
}
}  // namespace

TEST(TcpListenerTest, OwnerOfIpv4AndIpv6ListenersIsFound) {
  TempRoot tp;
  for (std::string mode : {"listen4", "listen6"}) {
    Listener l = start_listener(tp, mode);
    ProcessTreeGuard guard(l.child.pid());
    ASSERT_GT(l.port, 0) << mode;
    auto owner = process::tcp_listener_pid(l.port);
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    ASSERT_TRUE(owner->has_value()) << mode;
    EXPECT_EQ(**owner, l.child.pid()) << mode;
    process::kill_process_tree(l.child.pid());
    (void)l.child.wait();
    guard.release();
    auto gone = process::tcp_listener_pid(l.port);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value()) << mode;
  }
}

// Whichever processes the caller names (the master, a worker, strangers, nobody), the owner is the process
// whose parent does not share its socket.
TEST(TcpListenerTest, TheOwnerIsTheSameWhateverProcessesAreNamed) {
  TempRoot tp;
  Listener l = start_listener(tp, "listen4-workers", {"2"});
  ASSERT_GT(l.port, 0);
  const pid_t master = l.child.pid();
  struct GroupKill {
    pid_t group;
    ~GroupKill() { (void)process::signal_group(group, SIGKILL); }
  } kill_all{master};
  std::vector<pid_t> workers;
  ASSERT_TRUE(wait_until([&] { return (workers = process::children(master)).size() == 2; }));
  auto stranger = process::spawn(sh("sleep 60"));
  ASSERT_TRUE(stranger.ok());
  ProcessTreeGuard stranger_guard(stranger->pid());
  const pid_t gone = [] {
    auto c = process::spawn(sh("exit 0"));
    (void)c->wait();
    return c->pid();
  }();
  const std::vector<std::vector<pid_t>> named{
      {}, {master}, {workers[0]}, {workers[1]}, {workers[1], workers[0]}, {stranger->pid()},
      {stranger->pid(), workers[1]}, {gone}, {::getpid()}};
  for (const auto& known : named) {
    auto owner = process::tcp_listener_pid(l.port, known);
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    EXPECT_EQ(*owner, std::optional<pid_t>(master)) << ::testing::PrintToString(known);
  }
  // Once the master is gone, each worker holds the socket in its own right.
  ASSERT_TRUE(l.child.signal(SIGKILL).ok());
  (void)l.child.wait();
  for (const auto& known : named) {
    auto owner = process::tcp_listener_pid(l.port, known);
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    ASSERT_TRUE(owner->has_value());
    EXPECT_NE(std::find(workers.begin(), workers.end(), **owner), workers.end())
        << **owner << " " << ::testing::PrintToString(known);
  }
  ASSERT_TRUE(process::signal_group(master, SIGKILL).ok());
  // While the killed workers end, the socket may outlive their descriptor tables for a moment.
  EXPECT_TRUE(wait_until([&] {
    auto owner = process::tcp_listener_pid(l.port, workers);
    return owner.ok() && !owner->has_value();
  }));
}

// The kernel's socket diagnostics and its /proc tables name the same listening sockets.
TEST(TcpListenerTest, BothSourcesOfListeningSocketsAgree) {
  TempRoot tp;
  for (std::string mode : {"listen4", "listen6"}) {
    SCOPED_TRACE(mode);
    Listener l = start_listener(tp, mode);
    ProcessTreeGuard guard(l.child.pid());
    ASSERT_GT(l.port, 0);
    auto diagnosed = detail::diagnosed_listening_inodes(l.port);
    auto tabled = detail::tabled_listening_inodes(l.port);
    ASSERT_TRUE(diagnosed.has_value());
    ASSERT_TRUE(tabled.ok()) << tabled.error().message;
    EXPECT_EQ(diagnosed->size(), 1u);
    EXPECT_EQ(*diagnosed, *tabled);
    process::kill_process_tree(l.child.pid());
    (void)l.child.wait();
    guard.release();
    auto diagnosed_after = detail::diagnosed_listening_inodes(l.port);
    auto tabled_after = detail::tabled_listening_inodes(l.port);
    ASSERT_TRUE(diagnosed_after.has_value());
    ASSERT_TRUE(tabled_after.ok());
    EXPECT_TRUE(diagnosed_after->empty());
    EXPECT_TRUE(tabled_after->empty());
  }
}

TEST(TcpListenerTest, FreePortHasNoOwnerAndPortsOutsideTheRangeAreRefused) {
  auto none = process::tcp_listener_pid(orvik::testing::free_port());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  for (std::int64_t port : {0LL, -1LL, 65536LL, 4294967295LL}) {
    auto r = process::tcp_listener_pid(port);
    ASSERT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << port;
  }
}

// The signal reaches the process that the check looked at, and only while it runs: not one the check
// refused, not one that ended, and not a process that got the same pid after the check (here the checked
// one is killed, reaped and its pid handed to a new program from inside the check).
TEST(SignalVerifiedTest, OnlyTheCheckedProcessReceivesTheSignal) {
  enum class Check { Accepts, Refuses, PidReusedMeanwhile };
  struct Row {
    std::string what;
    Check check;
    IoErrorKind error;  // Other: no error
  };
  const std::vector<Row> rows{
      {"accepted", Check::Accepts, IoErrorKind::Other},
      {"refused", Check::Refuses, IoErrorKind::PermissionDenied},
      {"pid reused between check and signal", Check::PidReusedMeanwhile, IoErrorKind::NotFound},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ChildProcess target(Launch{.argv = {"sleep", "600"}});
    const pid_t pid = target.pid();
    std::optional<ChildProcess> successor;
    int checks = 0;
    Status sent = process::signal_verified(pid, SIGTERM, [&](pid_t p) {
      ++checks;
      EXPECT_EQ(p, pid);
      if (r.check == Check::Refuses) return false;
      if (r.check == Check::PidReusedMeanwhile) {
        target.kill();
        successor = start_with_pid(pid, Launch{.argv = {"sleep", "600"}});
      }
      return true;
    });
    EXPECT_EQ(checks, 1);
    if (r.check == Check::PidReusedMeanwhile && !successor) {
      GTEST_SKIP() << "could not start a process with pid " << pid;
    }
    if (r.error == IoErrorKind::Other) {
      EXPECT_TRUE(sent.ok()) << sent.error().text();
      EXPECT_EQ(target.wait(5s), std::optional<int>(128 + SIGTERM));
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().kind, r.error) << sent.error().text();
    }
    if (r.check == Check::Refuses) {
      EXPECT_EQ(target.wait(0ms), std::nullopt) << "the refused process was signalled";
    }
    if (successor) {
      EXPECT_EQ(successor->wait(0ms), std::nullopt) << "the new holder of the pid was signalled";
    }
  }
  // No process behind the pid: nothing is checked.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT_MAX} + 1, std::int64_t{ended_pid()}}) {
    Status sent = process::signal_verified(pid, SIGTERM, [](pid_t) {
      ADD_FAILURE() << "checked";
      return true;
    });
    ASSERT_FALSE(sent.ok()) << pid;
    EXPECT_EQ(sent.error().kind, pid > 0 && pid <= INT_MAX ? IoErrorKind::NotFound : IoErrorKind::InvalidInput) << pid;
  }
}

TEST(JobHandleTest, ClosingTheJobKillsItsWholeGroup) {
  process::SpawnOptions o;
  o.program = kHelper;
  o.args = {"tree", "2"};
  o.stdout_mode = o.stderr_mode = process::Stdio::Null;
  o.new_process_group = true;
  auto root = process::spawn(o);
  ASSERT_TRUE(root.ok()) << root.error().message;
  ProcessTreeGuard guard(root->pid());
  pid_t grandchild = -1;
  ASSERT_TRUE(wait_until([&] {
    auto c = process::children(root->pid());
    if (c.size() != 1) return false;
    auto g = process::children(c[0]);
    if (g.empty()) return false;
    grandchild = g[0];
    return true;
  }));
  auto job = process::JobHandle::create();
  ASSERT_TRUE(job.ok()) << job.error().message;
  ASSERT_TRUE(job->assign(root->pid()).ok());
  job->close();
  EXPECT_TRUE(wait_until([&] { return !process::process_running(grandchild); }, 5s));
  auto st = root->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  guard.release();
  // The keeper was reaped too.
  for (pid_t c : process::children(::getpid())) EXPECT_NE(proc_state(c), 'Z') << c;
}

// The job's leader ended and was reaped before the job closed. Members it left in its group still die with
// the job; once none is left, the group's id is free, and a group that another program comes to lead under
// that id is none of the job's. (close() returns once its keeper, which kills at the handle's end, is done.)
TEST(JobHandleTest, AGroupThatGotTheSameIdAgainIsNotTheJobs) {
  struct Row {
    std::string what;
    bool member_left;  // a child of the leader still runs in the group
  };
  const std::vector<Row> rows{{"a member left", true}, {"the id reused by another group", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    process::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", r.member_left ? "sleep 600 & echo $!; exec sleep 600" : "exec sleep 600"};
    o.stderr_mode = process::Stdio::Null;
    o.new_process_group = true;
    auto leader = process::spawn(o);
    ASSERT_TRUE(leader.ok()) << leader.error().message;
    const pid_t group = leader->pid();
    ProcessTreeGuard guard(group);
    std::optional<pid_t> member;
    if (r.member_left) {
      std::string line;
      char c;
      while (::read(leader->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
      member = static_cast<pid_t>(std::stol(line));
    }
    auto job = process::JobHandle::create();
    ASSERT_TRUE(job.ok()) << job.error().message;
    ASSERT_TRUE(job->assign(group).ok());
    ASSERT_TRUE(leader->signal(SIGKILL).ok());
    ASSERT_TRUE(leader->wait().ok());
    guard.release();
    std::optional<ChildProcess> other;
    std::uint64_t since = 0;
    if (!r.member_left) {
      other = start_with_pid(group, Launch{.argv = {"setsid", "sleep", "600"}});
      if (!other) GTEST_SKIP() << "could not start a process with pid " << group;
      ASSERT_TRUE(wait_until([&] {
        auto g = process::process_group(group);
        auto image = process::image_path(group);
        return g.ok() && *g == group && image.ok() && image->filename() == "sleep";
      }));
      since = process::process_start_time(group).value();
    }
    job->close();
    if (member) {
      EXPECT_TRUE(wait_until([&] { return !process::process_running(*member); }, 5s)) << "the member still runs";
    }
    if (other) {
      EXPECT_TRUE(process::process_running_since(group, since)) << "the other group was killed";
    }
  }
}

TEST(JobHandleTest, AProcessOutsideItsOwnGroupIsRefused) {
  process::SpawnOptions o = sh("exec sleep 30");
  auto c = process::spawn(o);
  ASSERT_TRUE(c.ok());
  ProcessTreeGuard guard(c->pid());
  auto job = process::JobHandle::create();
  ASSERT_TRUE(job.ok());
  auto st = job->assign(c->pid());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(job->assign(-1).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(job->assign(0).error().kind, IoErrorKind::InvalidInput);
  job->close();
  EXPECT_TRUE(process::process_running(c->pid()));  // not in the job: untouched
}

TEST(JobHandleTest, TheJobDiesWithItsOwnerEvenWithoutCleanup) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(p[0]);
    process::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.new_process_group = true;
    auto c = process::spawn(o);
    auto job = process::JobHandle::create();
    if (!c.ok() || !job.ok() || !job->assign(c->pid()).ok()) ::_exit(1);
    pid_t pid = c->pid();
    (void)!::write(p[1], &pid, sizeof pid);
    ::kill(::getpid(), SIGKILL);  // no destructors run
  }
  ::close(p[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(p[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(p[0]);
  ProcessTreeGuard guard(sleeper);
  int st;
  ASSERT_EQ(::waitpid(owner, &st, 0), owner);
  EXPECT_TRUE(wait_until([&] { return !process::process_running(sleeper); }, 5s));
}

TEST(ServiceAccountTest, RunsWithTheAccountsIdsAndWritesOnlyWhereItOwns) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct passwd* pw = ::getpwnam("orvik");
  TempRoot tp;
  auto owned = tp.path() / "owned";
  auto foreign = tp.path() / "foreign";
  std::filesystem::create_directories(owned);
  std::filesystem::create_directories(foreign);
  ASSERT_EQ(::chown(owned.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ::chmod(owned.c_str(), 0700);
  ::chmod(foreign.c_str(), 0755);
  process::SpawnOptions o;
  o.program = kHelper;
  o.args = {"probe", owned.string(), foreign.string()};
  o.as_service_account();
  auto r = process::run(o, 10s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->stdout_text.find("uid=" + std::to_string(pw->pw_uid) + " gid=" + std::to_string(pw->pw_gid)),
            std::string::npos)
      << r->stdout_text;
  EXPECT_NE(r->stdout_text.find(owned.string() + " ok"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find(foreign.string() + " EACCES"), std::string::npos) << r->stdout_text;

  auto env = process::run([&] {
    process::SpawnOptions e;
    e.program = "/usr/bin/env";
    e.as_service_account();
    return e;
  }());
  ASSERT_TRUE(env.ok());
  EXPECT_NE(env->stdout_text.find("USER=orvik\n"), std::string::npos);
  EXPECT_NE(env->stdout_text.find(std::string("HOME=") + pw->pw_dir + "\n"), std::string::npos);
}

namespace {

// A program started in a session of its own leads it and its group, whether we start it as ourselves or as
// the service account, and with or without the group option.
void expect_session_led_by_the_program(bool group, bool as_account) {
  SCOPED_TRACE(std::string(group ? "with group" : "") + (as_account ? " as account" : ""));
  process::SpawnOptions o = sh("cat /proc/$$/stat");
  o.new_session = true;
  o.new_process_group = group;
  if (as_account) o.as_service_account();
  auto child = process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const pid_t pid = child->pid();
  auto out = child->wait_with_output(10s);
  ASSERT_TRUE(out.ok()) << out.error().message;
  const std::string& stat = out->stdout_text;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, group_id, session;
  fields >> state >> ppid >> group_id >> session;
  EXPECT_EQ(group_id, std::to_string(pid)) << stat;
  EXPECT_EQ(session, std::to_string(pid)) << stat;
}

}  // namespace

TEST(ProcessSpawnTest, ANewSessionIsLedByTheStartedProgram) {
  for (const bool group : {false, true}) expect_session_led_by_the_program(group, false);
}

TEST(ProcessSpawnTest, ANewSessionIsLedByTheStartedProgramUnderTheServiceAccount) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  expect_session_led_by_the_program(false, true);
}
