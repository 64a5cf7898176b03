// Processes: spawning with explicit argument lists, reaping, liveness, process trees, port owners and a
// kill-on-close job. Every child is reaped by its own pid; SIGCHLD is left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "platform/fd.h"

namespace orvik::platform::process {

// What a caller keeps of a captured stream unless it asks for another bound: every program the service waits
// for answers with a few lines (a version, a tool's report), and a program of another account decides how much
// it writes.
inline constexpr std::size_t kCaptureCap = std::size_t{64} << 10;

enum class Stdio {
  // The caller's stream. A child of another account (`user`) gets a pipe instead, never the stream itself:
  // each line that comes through it reaches the caller's stream marked "[<program file name> <pid>] ", its
  // control characters but tab escaped (\x<hex>), a longer line than 16 KiB in pieces of that size, until
  // every writer has closed the pipe.
  Inherit,
  Capture,  // a pipe read by the caller (Child::wait_with_output, run)
  Null,     // /dev/null
  File,     // appended to a file (SpawnOptions::stdout_file / stderr_file)
};

struct SpawnOptions {
  // A path (contains '/') or a name looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]
  std::optional<std::filesystem::path> working_dir;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;           // exact names
  std::vector<std::string> env_remove_prefixes;  // e.g. "PG" removes every PG* variable
  // Captured output must be read (wait_with_output, run): a child whose pipe is never read blocks once it
  // fills. Use Inherit, Null or File for programs left running.
  Stdio stdout_mode = Stdio::Capture;
  Stdio stderr_mode = Stdio::Capture;
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  // Captured output past this many bytes a stream is not kept: that pipe is closed, so the program sees a
  // closed pipe, and its text stops at the cap.
  std::size_t capture_cap = kCaptureCap;
  // Run as this account (fork, groups, setgid, setuid, exec); empty: as ourselves. Another account gets a
  // small fixed environment, not ours (detail::build_environment in platform/child_start.h): env_set is
  // added to it, env_remove and env_remove_prefixes have nothing to remove there.
  std::string user;
  // Execute the program from a descriptor we open, not by its path: it starts whatever the modes of the
  // directories above it, which its account need not be able to enter. The program (given by a path) must be
  // a regular file, not a link, owned by root or by us and writable by nobody else: PermissionDenied
  // "<path> is not a regular file that only root can change" otherwise. A script (#!) cannot start this way.
  bool exec_from_descriptor = false;
  // Standard input: /dev/null, or with stdin_pipe a pipe whose writing end Child::take_stdin hands over.
  bool stdin_pipe = false;
  // Limits the program starts under (none: ours): its address space in bytes, and its processor time in
  // seconds, past which it gets SIGXCPU and a second later SIGKILL.
  std::optional<std::uint64_t> address_space_limit;
  std::optional<std::uint64_t> cpu_seconds_limit;
  // Lead a process group of its own (needed for JobHandle::assign and group kills).
  bool new_process_group = false;
  // Lead a session of its own (and so a group): no controlling terminal, so a terminal's hang-up or Ctrl-C
  // never reaches a program meant to outlive its starter. Takes the place of new_process_group.
  bool new_session = false;

  // user = the account the components run as (platform/account.h): the service account when we are root,
  // else nobody else (we stay ourselves).
  SpawnOptions& as_service_account();
};

struct ExitStatus {
  bool exited = false;  // normal exit; else ended by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  std::string describe() const;  // "exit status: 3" / "signal: 9 (SIGKILL)"
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// A captured output as an error text or a log line holds it: decoded as UTF-8 (invalid sequences replaced),
// then one line through the bounded escape of outside text (logged_text).
std::string shown_output(std::string_view captured);

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was not waited for is reaped in the background once it ends (it is not killed).
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int stdout_fd() const { return out_fd_.get(); }  // -1 unless captured
  int stderr_fd() const { return err_fd_.get(); }
  // The writing end of the program's standard input (SpawnOptions::stdin_pipe): closing it ends its input.
  UniqueFd take_stdin() { return std::move(in_fd_); }

  Result<ExitStatus> wait();
  Result<std::optional<ExitStatus>> try_wait();
  // Reads captured output until the child ends (and its pipes close, or shortly after its end when a
  // descendant keeps them open). With a time limit the child (its group, when it leads one) is killed and
  // reaped when the limit passes, and the result is TimedOut.
  Result<Output> wait_with_output(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Sends a signal unless the child was already reaped (its pid may belong to someone else by then).
  Status signal(int sig);
  // Hands the child to a background reaper; this object forgets it.
  void detach();

 private:
  friend Result<Child> spawn(const SpawnOptions&);
  void close_pipes();
  std::string program_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool own_group_ = false;
  std::size_t capture_cap_ = kCaptureCap;
  UniqueFd in_fd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
};

// A start failure (program missing or not executable, bad working directory, unknown account, ...) is an
// error naming the program; it never shows up as an exit status. A program or working directory another
// account is denied because a directory on its way bars it is PermissionDenied naming that directory, not
// the program.
Result<Child> spawn(const SpawnOptions& options);
// Spawn and wait, with captured outputs. See Child::wait_with_output for the time limit.
Result<Output> run(const SpawnOptions& options, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Pids as other programs hand them over (unsigned 32-bit on the wire): 0, negatives and values above
// INT_MAX are no process. Never passed to kill(), where they would address groups or everyone.
std::optional<pid_t> valid_pid(std::int64_t pid);

// A zombie counts as not running; so does an invalid pid.
bool process_running(std::int64_t pid);
// Running, but its end under way: it has let go of its memory, so its program can no longer be read
// (image_path fails), yet it holds its files and ports until it is a zombie. For a process with much memory
// (a database server) this lasts a tenth of a second and more.
bool process_exiting(std::int64_t pid);
// Start time in clock ticks since boot (/proc/<pid>/stat field 22): tells a reused pid apart.
Result<std::uint64_t> process_start_time(std::int64_t pid);
// The same as whole seconds since the Unix epoch, by the wall clock as it reads now: within a second of the
// time the process started (the tick, the clock's own steps since then aside).
Result<std::int64_t> process_start_unix(std::int64_t pid);
// Still the process that had `start_time`, and running: false once it ended (a zombie included), even when
// its pid went to another program since.
bool process_running_since(std::int64_t pid, std::uint64_t start_time);
// Waits, checking once every `pause`, until the process has ended: true at once when it does not run, else
// once a check finds it gone, a zombie, or its pid taken by another program (told by the start time noted at
// the first check); false when it still runs after `limit`.
bool wait_for_exit(std::int64_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds pause);
// Whether the process runs as `uid` alone: real, effective, saved and file-system user ids all equal it (a
// set-user-id program started by that account does not).
bool runs_as(std::int64_t pid, uid_t uid);
// The one way a process verified as ours is signalled: a pidfd of the process that holds `pid` is taken
// first, then `ours` checks that process, then the signal goes through the pidfd. A pid that ends and is
// reused by another program between the check and the signal never receives it. NotFound when no such
// process runs (or it ended before the signal), PermissionDenied when `ours` refuses it, InvalidInput for an
// invalid pid (which is never checked or signalled).
Status signal_verified(std::int64_t pid, int sig, const std::function<bool(pid_t)>& ours);
// The image path (/proc/<pid>/exe); a replaced image's " (deleted)" mark is dropped.
Result<std::filesystem::path> image_path(std::int64_t pid);
// Direct children (by parent pid), in pid order.
std::vector<pid_t> children(std::int64_t pid);
// Kills the root and all its descendants with SIGKILL, deepest first and the root last, waiting up to
// `per_process` for each to end. Each is signalled only while it is the process that was listed (its start
// time), through signal_verified. Returns the pids in the order they were killed (empty for invalid roots).
std::vector<pid_t> kill_process_tree(std::int64_t root,
                                     std::chrono::milliseconds per_process = std::chrono::seconds(5));
// The process that owns a listening TCP socket on the port (IPv4 and IPv6): of the processes that hold it,
// the one whose parent does not (forked workers share their master's socket). Ports outside 1-65535 are
// InvalidInput; failure to read the socket tables is an error. A listening socket whose holder cannot be
// seen is AddrInUse: taken, never free.
// `known` names processes the caller expects to hold it (those it started or recorded): they and their
// descendants are looked at first, and every process on the machine only when they do not hold every
// listening socket on the port. Either way gives the same owner unless the socket was also handed to a
// process outside that family (over a Unix socket, or to a child orphaned by its parent's death).
Result<std::optional<pid_t>> tcp_listener_pid(std::int64_t port, const std::vector<pid_t>& known = {});

// Process groups (a program and the workers it forks, which stay in its group when it dies).
// The group of a running process.
Result<pid_t> process_group(std::int64_t pid);
// The running members of the group (zombies have ended), in pid order. Groups 0 and 1 and our own are
// refused (none), as everywhere below: they would address far more than one program.
std::vector<pid_t> group_members(std::int64_t group);
// Sends the signal to every member listed now, each through signal_verified while it is still in the group
// (one forked after the listing is not reached).
Status signal_group(std::int64_t group, int sig);

// Kill-on-close job: the processes assigned to it lead their own process groups; closing or destroying the
// handle kills those groups. A keeper process watches the handle, so the groups are killed also when this
// process dies without running destructors. The job holds a pidfd of each leader, taken while the leader is
// our unreaped child, and both the handle and the keeper kill through it: the signal reaches the group that
// leader was started to lead (its members outlive a leader that has ended), never another group that got the
// same id once the leader was reaped.
class JobHandle {
 public:
  JobHandle() = default;
  JobHandle(JobHandle&& other) noexcept;
  JobHandle& operator=(JobHandle&& other) noexcept;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;
  ~JobHandle();

  static Result<JobHandle> create();
  // The process must be our child, not reaped yet (its pid cannot have been reused), and lead its own group
  // (spawned with new_process_group); else InvalidInput.
  Status assign(pid_t pid);
  void close();
  bool valid() const { return keeper_fd_.valid(); }
  const std::vector<pid_t>& groups() const { return groups_; }

 private:
  pid_t keeper_ = -1;
  UniqueFd keeper_fd_;  // the keeper receives each group with its leader's pidfd here; its end of file ends the job
  std::vector<pid_t> groups_;
  std::vector<UniqueFd> leaders_;  // a pidfd of each group's leader, in the order of groups_
};

}  // namespace orvik::platform::process
