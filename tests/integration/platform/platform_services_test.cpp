/*
 * Integration tests for the service layer. Each test registers a service with create and starts
 * it, then checks the result through query_status, the per-service state file and log under the
 * platform directory, /proc, and the process helpers. The checks cover where the program runs, its
 * parent and session, its expanded arguments, its account and its environment, and how stop,
 * request_stop, await_stopped, mark_for_delete and delete_service end and remove it. Each test
 * first creates a TempRoot, holds a ServiceGuard for every service name it uses, and holds a
 * ProcessTreeGuard once a service pid is known.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "orvik_settings.h"
#include "platform/machine_env.h"
#include "platform/process.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/env.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::platform;
using namespace std::chrono_literals;
using namespace orvik::testing;

namespace {

// Program path taken from the PLATFORM_TEST_HELPER macro; the tests run it in its "fds",
// "ignore-term" and "probe" modes.
const char* kHelper = PLATFORM_TEST_HELPER;

// Builds a config with a fixed display name; account and start_type keep their defaults unless a
// caller sets them on the returned copy.
services::ServiceConfig config_of(const std::string& exe, std::vector<std::string> args) {
  services::ServiceConfig c;
  c.display_name = "test service";
  c.executable = exe;
  c.arguments = std::move(args);
  return c;
}

// Turns a failed registration into a std::runtime_error carrying the layer's message, so callers
// never dereference a failed result.
services::Service create_or_fail(const std::string& name, const services::ServiceConfig& c) {
  auto s = services::create(name, c);
  if (!s.ok()) throw std::runtime_error(s.error().message);
  return *s;
}

// Same unwrapping for status queries; a test that hits an unreadable registration fails through
// gtest's exception handling.
services::ServiceStatus status_of(const services::Service& s) {
  auto st = s.query_status();
  if (!st.ok()) throw std::runtime_error(st.error().message);
  return *st;
}

// /proc/<pid>/stat reads "pid (comm) S ppid ...", and comm may itself hold spaces or ')', so the
// last ')' is used. For "123 (sleep) S 1 ...", rp+1 is a space, rp+2 the state, rp+3 a space, and
// rp+4 starts "1", which atoi turns into 1. The result is -1 when no ')' is found.
pid_t parent_of(pid_t pid) {
  std::string s = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  return rp == std::string::npos ? -1 : std::atoi(s.c_str() + rp + 4);
}

// Uses the same layout as parent_of: the state letter sits two characters after the last ')', and
// 'Z' marks a zombie.
bool has_zombie_children() {
  for (pid_t c : process::children(::getpid())) {
    std::string s = read_text("/proc/" + std::to_string(c) + "/stat");
    auto rp = s.rfind(')');
    if (rp != std::string::npos && s[rp + 2] == 'Z') return true;
  }
  return false;
}

}  // namespace

// A forked child starts the service and exits. The service must survive it, run in its own
// session, and not be that child's child.
TEST(ServiceLifecycleTest, StartedFromAProcessThatExitsKeepsRunningAndIsQueryable) {
  TempRoot tp;
  ServiceGuard guard("OrvikREDIS");
  create_or_fail("OrvikREDIS", config_of("/bin/sleep", {"300"}));

  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    auto s = services::open("OrvikREDIS");
    ::_exit(s.ok() && s->start({"Started by OrvikBUS"}).ok() ? 0 : 1);
  }
  int st = 0;
  // Reaping the starter before querying ensures the start call has fully returned.
  ASSERT_EQ(::waitpid(starter, &st, 0), starter);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  auto svc = services::open("OrvikREDIS");
  ASSERT_TRUE(svc.ok());
  auto status = status_of(*svc);
  EXPECT_EQ(status.state, services::ServiceState::Running);
  ASSERT_TRUE(status.pid.has_value());
  ProcessTreeGuard pid_guard(*status.pid);
  EXPECT_TRUE(process::process_running(*status.pid));
  EXPECT_NE(parent_of(*status.pid), starter);
  EXPECT_EQ(process::image_path(*status.pid).value(), std::filesystem::canonical("/bin/sleep"));
  // Its own session, and the start arguments recorded beside the pid.
  EXPECT_EQ(::getsid(*status.pid), *status.pid);
  // The state file pairs the pid with the process start time; a later test relies on that pairing
  // to detect a reused pid.
  auto state = nlohmann::json::parse(read_text(tp.platform_dir() / "services" / "OrvikREDIS.state.json"));
  EXPECT_EQ(state["pid"], *status.pid);
  EXPECT_EQ(state["start_args"], nlohmann::json::array({"Started by OrvikBUS"}));
  EXPECT_EQ(state["start_time"].get<std::uint64_t>(), process::process_start_time(*status.pid).value());

  // A second start of a running service fails with AlreadyExists rather than launching another
  // copy.
  auto again = svc->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);

  ASSERT_TRUE(svc->stop(5s).ok());
  EXPECT_FALSE(process::process_running(*status.pid));
  EXPECT_EQ(status_of(*svc).state, services::ServiceState::Stopped);
  // Once stopped, another stop is an error naming the service as not running, not a silent
  // success.
  auto stop_again = svc->stop(1s);
  ASSERT_FALSE(stop_again.ok());
  EXPECT_NE(stop_again.error().message.find("is not running"), std::string::npos);
}

TEST(ServiceLifecycleTest, StartingLeavesNoZombieAndNoInheritedDescriptors) {
  TempRoot tp;
  ServiceGuard guard("fdcheck");
  int p[2];
  // The pipe exists only to have two extra inheritable descriptors open during start; the helper's
  // "fds" mode writes the descriptors it sees, so "0 1 2" shows none leaked through.
  ASSERT_EQ(::pipe(p), 0);  // without close-on-exec on purpose
  auto svc = create_or_fail("fdcheck", config_of(kHelper, {"fds", "stay"}));
  auto started = svc.start();
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto log = tp.platform_dir() / "services" / "fdcheck.log";
  // The helper writes asynchronously, so the test waits for a complete line before comparing.
  ASSERT_TRUE(wait_until([&] { return read_text(log).find('\n') != std::string::npos; }));
  EXPECT_EQ(read_text(log), "fds: 0 1 2 \n");
  EXPECT_FALSE(has_zombie_children());
  EXPECT_TRUE(process::children(::getpid()).empty());  // the intermediate was reaped, the service is not ours
  ASSERT_TRUE(svc.stop(2s).ok());
}

// Starting a service opens /dev/null, its log and three pipes here: none of them stays open, whether the
// start succeeds or fails.
TEST(ServiceLifecycleTest, StartsLeaveNoDescriptorOpenHere) {
  TempRoot tp;
  auto not_exec = tp.path() / "not-executable";
  write_text(not_exec, "#!/bin/sh\n");
  ServiceGuard running_guard("fdrunning");
  ServiceGuard failing_guard("fdfailing");
  auto running = create_or_fail("fdrunning", config_of("/bin/sleep", {"300"}));
  auto failing = create_or_fail("fdfailing", config_of(not_exec.string(), {}));
  // One call covers both paths, a successful start plus stop and a start that fails on a
  // non-executable file, so any descriptor left by either shows up in the count.
  auto start_both = [&] {
    auto ok = running.start();
    EXPECT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_FALSE(failing.start().ok());
    EXPECT_TRUE(running.stop(2s).ok());
  };
  start_both();  // first uses may open lasting descriptors of the C library
  // Counted only after the warm-up call, so descriptors that the C library opens once and keeps
  // are not counted as leaks.
  const std::size_t before = open_descriptor_count();
  start_both();
  EXPECT_EQ(open_descriptor_count(), before);
}

// The stop request signals and returns: the program is left running, reported as stopping, and never killed
// by it. The waiting stop then ends it with SIGKILL.
TEST(ServiceLifecycleTest, StopEndsAProgramThatIgnoresSigtermWithSigkill) {
  TempRoot tp;
  ServiceGuard guard("stubborn");
  auto ready = tp.path() / "ready";
  // The helper creates the ready file, and stop requests are sent only after it exists.
  auto svc = create_or_fail("stubborn", config_of(kHelper, {"ignore-term", ready.string()}));
  ASSERT_TRUE(svc.start().ok());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }));
  pid_t pid = *status_of(svc).pid;
  ProcessTreeGuard pid_guard(pid);
  ASSERT_TRUE(svc.request_stop().ok());
  EXPECT_TRUE(process::process_running(pid));
  EXPECT_EQ(status_of(svc).state, services::ServiceState::StopPending);
  // A repeated request while stopping must also succeed and still leave the program alive.
  ASSERT_TRUE(svc.request_stop().ok()) << "asking again while it stops";
  EXPECT_TRUE(process::process_running(pid));

  log::Capture cap;
  auto began = std::chrono::steady_clock::now();
  // The waiting stop must give the program the full timeout before forcing it, so at least 300ms
  // pass, and the logged message names that timeout.
  ASSERT_TRUE(svc.stop(300ms).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_FALSE(process::process_running(pid));
  EXPECT_TRUE(cap.contains("did not stop within 300ms"));
  EXPECT_EQ(status_of(svc).state, services::ServiceState::Stopped);
  // After the forced stop, a plain request finds nothing running and reports it.
  auto again = svc.request_stop();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("is not running"), std::string::npos) << again.error().message;
}

TEST(ServiceLifecycleTest, AReusedPidIsNotMistakenForTheService) {
  TempRoot tp;
  ServiceGuard guard("OrvikBROKER");
  auto svc = create_or_fail("OrvikBROKER", config_of("/bin/sleep", {"300"}));
  ASSERT_TRUE(svc.start().ok());
  pid_t pid = *status_of(svc).pid;
  ProcessTreeGuard pid_guard(pid);
  // Pretend the recorded process ended and its pid went to another program.
  auto state_file = tp.platform_dir() / "services" / "OrvikBROKER.state.json";
  auto state = nlohmann::json::parse(read_text(state_file));
  // Shifting the recorded start time by one makes it disagree with the live process's real start
  // time.
  state["start_time"] = state["start_time"].get<std::uint64_t>() + 1;
  write_text(state_file, state.dump());

  // The service is then judged Stopped, and stop fails instead of signalling the pid.
  EXPECT_EQ(status_of(svc).state, services::ServiceState::Stopped);
  EXPECT_FALSE(svc.stop(200ms).ok());
  EXPECT_TRUE(process::process_running(pid));  // the stranger was never signalled
}

// The stop wait: false while the service runs, true once a check finds it stopped; a registration that
// can no longer be read ends the checks with its error.
TEST(ServiceLifecycleTest, AwaitStoppedFollowsTheService) {
  TempRoot tp;
  ServiceGuard guard("OrvikBROKER");
  auto svc = create_or_fail("OrvikBROKER", config_of("/bin/sleep", {"300"}));
  ASSERT_TRUE(svc.start().ok());
  pid_t pid = *status_of(svc).pid;
  ProcessTreeGuard pid_guard(pid);
  // Three checks 1ms apart all see the sleep still running, so the result is ok with the value
  // false.
  auto running = svc.await_stopped(3, 1ms);
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_FALSE(*running);

  ::kill(pid, SIGKILL);
  // After an outside SIGKILL, up to 500 checks 10ms apart (about 5s) are allowed for one of them
  // to see the service stopped.
  auto stopped = svc.await_stopped(500, 10ms);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_TRUE(*stopped);

  // Corrupt JSON in the registration makes the checks end with an error instead of a false or true
  // value.
  write_text(tp.platform_dir() / "services" / "OrvikBROKER.json", "{not json");
  EXPECT_FALSE(svc.await_stopped(3, 1ms).ok());
  std::filesystem::remove(tp.platform_dir() / "services" / "OrvikBROKER.json");
}

TEST(ServiceLifecycleTest, MarkedForDeleteDisappearsOnceStopped) {
  TempRoot tp;
  ServiceGuard guard("OrvikBROKER");
  auto svc = create_or_fail("OrvikBROKER", config_of("/bin/sleep", {"300"}));
  ASSERT_TRUE(svc.start().ok());
  pid_t pid = *status_of(svc).pid;
  ProcessTreeGuard pid_guard(pid);
  // Marking does not stop the service; the lines below show it keeps running and keeps its name.
  ASSERT_TRUE(svc.mark_for_delete().ok());

  // Still there while it runs, but it cannot be changed, recreated or started.
  ASSERT_TRUE(services::open("OrvikBROKER").ok());
  EXPECT_EQ(status_of(svc).state, services::ServiceState::Running);
  EXPECT_FALSE(services::create("OrvikBROKER", config_of("/bin/sleep", {"1"})).ok());
  EXPECT_FALSE(svc.change_config(config_of("/bin/sleep", {"1"})).ok());

  // The stop that ends the service also removes the marked registration, after which the name can
  // be created again.
  ASSERT_TRUE(svc.stop(2s).ok());
  auto gone = services::open("OrvikBROKER");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(services::service_does_not_exist(gone.error()));
  EXPECT_FALSE(std::filesystem::exists(tp.platform_dir() / "services" / "OrvikBROKER.json"));
  EXPECT_TRUE(services::create("OrvikBROKER", config_of("/bin/sleep", {"1"})).ok());
}

TEST(ServiceLifecycleTest, MarkedServiceThatEndsOnItsOwnIsRemovedOnNextLook) {
  TempRoot tp;
  ServiceGuard guard("OrvikREDIS");
  auto svc = create_or_fail("OrvikREDIS", config_of("/bin/sleep", {"300"}));
  ASSERT_TRUE(svc.start().ok());
  pid_t pid = *status_of(svc).pid;
  ProcessTreeGuard pid_guard(pid);
  ASSERT_TRUE(svc.mark_for_delete().ok());
  ::kill(pid, SIGKILL);
  // Waiting for the process to be gone ensures that the next open sees a stopped, marked service
  // and removes it.
  ASSERT_TRUE(wait_until([&] { return !process::process_running(pid); }));
  EXPECT_TRUE(services::service_does_not_exist(services::open("OrvikREDIS").error()));
}

TEST(ServiceLifecycleTest, ArgumentsExpandMachineValuesOnceAndTheServiceKnowsItsName) {
  TempRoot tp;
  ServiceGuard guard("OrvikBROKER");
  // TRICKY's value is itself a reference; the expected output shows that expansion is done once,
  // so it stays literal.
  ASSERT_TRUE(machine_env::set("MOSQUITTO_DIR", "/srv/orvik/runtime/mosquitto").ok());
  ASSERT_TRUE(machine_env::set("TRICKY", "${MOSQUITTO_DIR}").ok());
  // In sh -c, "sh" becomes $0. $1 is "-c", $2 the expanded path, and $3 is "${TRICKY}$x" expanded
  // to "${MOSQUITTO_DIR}$x", where "$x" is left alone. $$ is the shell's own pid.
  auto svc = create_or_fail(
      "OrvikBROKER", config_of("/bin/sh", {"-c", "echo \"$1|$2|$3|$ORVIK_SERVICE_NAME|$ORVIK_SERVICE_PID|$$\"", "sh",
                                           "-c", "${MOSQUITTO_DIR}/mosquitto.conf", "${TRICKY}$x"}));
  // $1..$3 after "sh": "-c", the expanded path, the inserted value left as it is.
  ASSERT_TRUE(svc.start().ok());
  auto log = tp.platform_dir() / "services" / "OrvikBROKER.log";
  ASSERT_TRUE(wait_until([&] { return read_text(log).find('\n') != std::string::npos; }));
  std::string line = read_text(log);
  auto bar = line.rfind('|');
  // For a line ending "|4242\n", this takes the characters after the last '|' minus the newline,
  // giving "4242". Matching it to ORVIK_SERVICE_PID shows that the variable names the started
  // program itself.
  std::string own_pid = line.substr(bar + 1, line.size() - bar - 2);
  EXPECT_EQ(line, "-c|/srv/orvik/runtime/mosquitto/mosquitto.conf|${MOSQUITTO_DIR}$x|OrvikBROKER|" + own_pid + "|" +
                      own_pid + "\n");
  // sh exits on its own; the change_config below is made only after the service has stopped.
  ASSERT_TRUE(wait_until([&] { return status_of(svc).state == services::ServiceState::Stopped; }));

  // An unset value makes the start fail before anything runs.
  ASSERT_TRUE(svc.change_config(config_of("/bin/sleep", {"${NOT_SET_ANYWHERE}"})).ok());
  // Expansion fails before launch, so the error is NotFound, names the variable, and the state
  // stays Stopped.
  auto r = svc.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_NE(r.error().message.find("NOT_SET_ANYWHERE"), std::string::npos);
  EXPECT_EQ(status_of(svc).state, services::ServiceState::Stopped);
}

TEST(ServiceLifecycleTest, StartFailuresAreErrors) {
  TempRoot tp;
  auto not_exec = tp.path() / "not-executable";
  write_text(not_exec, "#!/bin/sh\n");
  // Each case pairs a bad config with the error kind its start must return; the name doubles as
  // the service name, which each message must contain.
  struct Case {
    std::string name;
    services::ServiceConfig config;
    IoErrorKind kind;
  } cases[] = {
      {"missing", config_of((tp.path() / "no-such-program").string(), {}), IoErrorKind::NotFound},
      {"notexec", config_of(not_exec.string(), {}), IoErrorKind::PermissionDenied},
      {"noaccount", [&] {
         auto c = config_of("/bin/sleep", {"300"});
         c.account = "orvik-no-such-account";
         return c;
       }(), IoErrorKind::NotFound},
      {"disabled", [&] {
         auto c = config_of("/bin/sleep", {"300"});
         c.start_type = services::StartType::Disabled;
         return c;
       }(), IoErrorKind::InvalidInput},
  };
  // Every failure must leave the service Stopped with no state file written.
  for (const auto& c : cases) {
    ServiceGuard guard(c.name);
    auto svc = create_or_fail(c.name, c.config);
    auto r = svc.start();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.name), std::string::npos) << c.name;
    EXPECT_EQ(status_of(svc).state, services::ServiceState::Stopped) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tp.platform_dir() / "services" / (c.name + ".state.json"))) << c.name;
  }
  // Failed starts must not leave unreaped children behind.
  EXPECT_FALSE(has_zombie_children());
  // Unknown names for every operation.
  auto unknown = services::open("OrvikNOPE");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(services::service_does_not_exist(unknown.error()));
}

TEST(ServiceLifecycleTest, RunsAsTheRegisteredAccount) {
  // account_switch_unavailable returns an empty string when switching accounts is possible, and
  // otherwise the reason to skip.
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct passwd* pw = ::getpwnam("orvik");
  TempRoot tp;
  ServiceGuard guard("asaccount");
  auto owned = tp.path() / "owned";
  auto foreign = tp.path() / "foreign";
  std::filesystem::create_directories(owned);
  std::filesystem::create_directories(foreign);
  // Only the owned directory belongs to the account; the foreign one stays ours, so the probe
  // should get EACCES there.
  ASSERT_EQ(::chown(owned.c_str(), pw->pw_uid, pw->pw_gid), 0);
  auto c = config_of(kHelper, {"probe", owned.string(), foreign.string()});
  c.account = "orvik";
  auto svc = create_or_fail("asaccount", c);
  ASSERT_TRUE(svc.start().ok());
  auto log = tp.platform_dir() / "services" / "asaccount.log";
  // The probe writes the foreign directory's result last, so seeing that path means all three
  // expected lines are in the log.
  ASSERT_TRUE(wait_until([&] { return read_text(log).find(foreign.string()) != std::string::npos; }));
  std::string text = read_text(log);
  EXPECT_NE(text.find("uid=" + std::to_string(pw->pw_uid) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(owned.string() + " ok"), std::string::npos) << text;
  EXPECT_NE(text.find(foreign.string() + " EACCES"), std::string::npos) << text;
  // Its output file is the account's own: it never holds a file of ours.
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  // The log is owned by the account with mode 0644, not a file created by us and handed over.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ServiceLifecycleTest, DeleteServiceStopsAndRemoves) {
  TempRoot tp;
  ServiceGuard guard("OrvikBUS");
  auto svc = create_or_fail("OrvikBUS", config_of("/bin/sleep", {"300"}));
  ASSERT_TRUE(svc.start().ok());
  pid_t pid = *status_of(svc).pid;
  ProcessTreeGuard pid_guard(pid);
  // delete_service stops the running program, waiting up to 2s, before the registration is
  // removed.
  ASSERT_TRUE(svc.delete_service(2s).ok());
  EXPECT_FALSE(process::process_running(pid));
  EXPECT_TRUE(services::service_does_not_exist(services::open("OrvikBUS").error()));
}

TEST(CurrentServiceTest, OnlyTheServiceProcessItselfIsTheService) {
  // The test process starts without the service variables, so it is not a service.
  EXPECT_FALSE(services::current_service().has_value());
  ::setenv("ORVIK_SERVICE_NAME", "OrvikBUS", 1);
  ::setenv("ORVIK_SERVICE_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(services::current_service().value_or(""), "OrvikBUS");
  ::setenv("ORVIK_SERVICE_PID", std::to_string(::getpid() + 1).c_str(), 1);  // inherited from a parent
  EXPECT_FALSE(services::current_service().has_value());
  ::unsetenv("ORVIK_SERVICE_NAME");
  ::unsetenv("ORVIK_SERVICE_PID");
}

namespace {

// One way of starting a program: as the service account or as ourselves, and through the service
// layer or a direct spawn.
struct EnvironmentCase {
  std::string name;
  bool as_account;
  bool as_service;  // launched by the service layer, else spawned
};

// The environment a program is started with, one "K=V" per line (its standard output as `env` prints it).
std::string started_environment(const EnvironmentCase& c, const TempRoot& tp) {
  // The direct spawn adds REDISCLI_AUTH as the caller's variable and collects env's standard
  // output; run gives it up to 10s.
  if (!c.as_service) {
    process::SpawnOptions o;
    o.program = "/usr/bin/env";
    o.env_set = {{"REDISCLI_AUTH", "given"}};
    if (c.as_account) o.as_service_account();
    auto out = process::run(o, 10s);
    if (!out.ok()) throw std::runtime_error(out.error().message);
    return out->stdout_text;
  }
  // Through the service layer, env's output lands in the service log, which is read once the
  // program has exited.
  const std::string name = "OrvikEnvProbe";
  ServiceGuard guard(name);
  services::ServiceConfig config = config_of("/usr/bin/env", {});
  if (c.as_account) config.account = orvik::settings::kServiceAccount;
  auto svc = create_or_fail(name, config);
  if (Status s = svc.start(); !s.ok()) throw std::runtime_error(s.error().message);
  const std::filesystem::path log = tp.platform_dir() / "services" / (name + ".log");
  // EXPECT is used here because gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_TRUE(wait_until([&] { return status_of(svc).state == services::ServiceState::Stopped; }, 10s));
  return read_text(log);
}

}  // namespace

// A program started as the service account, spawned or launched as a service, gets a small fixed
// environment: nothing of ours (no ORVIK_* settings, none of our PATH entries), only the system PATH, LANG,
// the account's names and home, and what the caller adds. Started as ourselves it gets ours.
TEST(ServiceAccountEnvironmentTest, TheAccountGetsAFixedEnvironmentNotOurs) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const passwd* pw = ::getpwnam(orvik::settings::kServiceAccount);
  ASSERT_NE(pw, nullptr);
  TempRoot tp;
  // Distinct values for a secret, a PATH with an extra leading entry and LANG let each case show
  // which of our variables reached the program.
  ScopedEnv secret("ORVIK_TEST_SECRET", "root-only-value");
  ScopedEnv path("PATH", "/root/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  ScopedEnv lang("LANG", "C.UTF-8");
  const std::vector<EnvironmentCase> cases{
      {"spawned as the account", true, false},
      {"service run as the account", true, true},
      {"spawned as ourselves", false, false},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string env;
    // started_environment throws on failure, so a thrown error fails only this case.
    ASSERT_NO_THROW(env = started_environment(c, tp));
    std::map<std::string, std::string> vars;
    std::istringstream lines(env);
    // Each line is split at its first '=', so values that contain '=' are kept whole.
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(vars["LANG"], "C.UTF-8") << env;
    // Started as ourselves, the program inherits our secret and our modified PATH unchanged.
    if (!c.as_account) {
      EXPECT_EQ(vars["ORVIK_TEST_SECRET"], "root-only-value") << env;
      EXPECT_EQ(vars["PATH"].rfind("/root/bin:", 0), 0u) << env;
      continue;
    }
    // The account gets a fixed system PATH, with none of our entries.
    EXPECT_EQ(vars["PATH"], "/usr/local/bin:/usr/bin:/bin") << env;
    EXPECT_EQ(vars["USER"], orvik::settings::kServiceAccount) << env;
    EXPECT_EQ(vars["LOGNAME"], orvik::settings::kServiceAccount) << env;
    EXPECT_EQ(vars["HOME"], pw->pw_dir) << env;
    // Only what the service layer itself hands its services, or what the caller added.
    std::set<std::string> allowed{"PATH", "LANG", "HOME", "USER", "LOGNAME"};
    if (c.as_service) {
      allowed.insert({"ORVIK_SERVICE_NAME", "ORVIK_SERVICE_PID"});
    } else {
      allowed.insert("REDISCLI_AUTH");
      EXPECT_EQ(vars["REDISCLI_AUTH"], "given");
    }
    // Any variable outside the allowed set fails the case, which catches anything else leaking
    // through.
    for (const auto& [k, v] : vars) EXPECT_TRUE(allowed.count(k)) << k << "=" << v;
  }
}
