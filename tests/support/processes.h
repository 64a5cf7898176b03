// Programs a test starts, and the processes it leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvik::testing {

struct Launch {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH unless it holds a '/'
  std::map<std::string, std::string> env{};  // set in the child on top of the test's own environment
  std::filesystem::path cwd{};               // empty: the test's own working directory
  // Standard output and error of a ChildProcess; empty: /dev/null. The same path for both collects them
  // together. (run_captured reads them through pipes instead.)
  std::filesystem::path out{}, err{};
  bool append = false;  // add to the output files instead of replacing them
};

struct RunResult;
struct Capture;

// A program started by the test, standard input from /dev/null and SIGPIPE at its default (as a shell starts
// it, whatever this process does with SIGPIPE). Its owning handle: the program is killed (SIGKILL) and
// reaped when the handle goes, unless it has ended already.
class ChildProcess {
 public:
  ChildProcess() = default;
  // A failed fork is recorded as a test failure; a program that cannot be executed ends with status 121
  // (120: its output or working directory could not be set up).
  explicit ChildProcess(const Launch& launch);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Until its end has been collected: a program that ended but was not waited for still counts.
  bool running() const { return pid_ > 0; }

  // Its exit status (128 + signal when a signal ended it) once it has ended within `limit`; none while it
  // still runs. Zero `limit`: look without waiting.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Waits for its end, however long it takes; -1 when nothing runs.
  int wait();
  // SIGTERM, then the exit status; SIGKILL and none when it has not ended within `limit`.
  std::optional<int> terminate(std::chrono::milliseconds limit);
  // SIGKILL and reaped at once.
  void kill();

 private:
  friend RunResult run_captured(const Launch&, const Capture&);
  friend std::optional<ChildProcess> start_with_pid(pid_t, const Launch&);
  // `pid`: the pid the program must get (0: any); when it is taken, nothing starts and pid() is -1.
  ChildProcess(const Launch& launch, int out_fd, int err_fd, pid_t pid = 0);
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not be run
  std::string out, err;
};

struct Capture {
  // Output still open after this long counts as a hung run: a test failure, and the program is killed.
  std::chrono::milliseconds limit = std::chrono::seconds(300);
  bool together = false;  // standard output and error on one pipe, in `out`
  // An ended run is left unreaped (a zombie) this long before it is reaped.
  std::chrono::milliseconds reap_delay{0};
};

// Runs a program to its end and until its standard output and error are closed, read through pipes: a
// program it left running must not hold them.
RunResult run_captured(const Launch& launch, const Capture& capture = {});
// A client program with extra environment; its standard output and error together in `out`.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A pid that named a child of this process, now ended and reaped.
pid_t ended_pid();
// Starts the program so that it gets the pid `id` (clone3 with that pid asked for: it takes root); nothing
// when another process holds it.
std::optional<ChildProcess> start_with_pid(pid_t id, const Launch& launch);

// Every process (this one excepted) whose executable or command line lies below `dir`.
std::vector<pid_t> processes_below(const std::filesystem::path& dir);
// Ends them: SIGTERM first, then SIGKILL for what is left, a few rounds.
void kill_processes_below(const std::filesystem::path& dir);
// The processes below `dir` (`except` aside) that do not run as the service account, real and effective ids
// alike, each as "pid <n> (uid line): <command line>"; `seen` counts those looked at.
std::vector<std::string> processes_not_as_account(const std::filesystem::path& dir, pid_t except, int& seen);

// The descriptors that processes below `dir` (`service` aside) hold of a file or directory another account
// owns, or of the service's own standard output or error, each as "pid <n> fd <m> -> <target> (uid <u>):
// <command line>". Devices (/dev/null), pipes and sockets of their own do not count.
std::vector<std::string> descriptors_reaching_others(const std::filesystem::path& dir, pid_t service);

// Why nothing can run as the service account here ("" when it can): switching takes root, and the account
// must exist (scripts/setup creates it). Checks of what runs or is owned as the account skip with this reason.
std::string account_switch_unavailable();
// The service account's user id, or (uid_t)-1 when there is no such account.
uid_t service_account_uid();
// Makes `dir` (with its parents) and, when we are root, gives it to the service account: packaged programs
// run as that account, so a stand-in of one records what it saw there. Returns `dir`.
std::filesystem::path account_writable_dir(const std::filesystem::path& dir);

// Resident memory of a process (VmRSS) in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid);

// How many descriptors this process holds (the listing's own one included, the same every time).
std::size_t open_descriptor_count();

// Polls `done` every `pause` until it holds or `limit` has passed (a guard against hanging, not a time
// requirement); its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds pause = std::chrono::milliseconds(20));

}  // namespace orvik::testing
