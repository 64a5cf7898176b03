/*
 * Starts and supervises child processes, and inspects other processes through /proc. spawn
 * resolves the program and opens the stream descriptors. It then starts the child with posix_spawn
 * or, when an account switch is needed, with a memory-sharing clone that reports its failures
 * through a pipe. The resulting Child owns the pid and the parent's pipe ends; a child that was
 * never waited for is reaped in a background thread. wait_with_output drains both pipes while
 * polling for exit under an optional deadline. JobHandle forks a keeper process that kills the
 * registered process groups once its pipe reaches end-of-file.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "platform/internal.h"

namespace orvik::platform::process {

namespace {

constexpr std::string_view kTarget = "orvik_bus::platform::process";
using Clock = std::chrono::steady_clock;

// A descendant that keeps the output pipes open after the child ended is not waited for longer than this.
constexpr std::chrono::milliseconds kDrainAfterExit{500};

// A normal exit sets exited and code, and a death by signal sets signal; any other status matches
// neither branch.
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Copies the cause, so its kind and OS code survive and only the message gains the program prefix.
IoError start_error(const std::string& program, const IoError& cause) {
  IoError e = cause;
  e.message = "failed to start " + quoted_text(program) + ": " + cause.message;
  return e;
}

// A detached thread blocks in waitpid until the child ends, so a dropped Child leaves no zombie;
// EINTR retries, and any other error ends the thread.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Opens the parent's end of one output stream; returns {child fd, parent read fd}.
Status open_output(Stdio mode, const std::filesystem::path& file, int& child_fd, int& parent_fd) {
  // Both start at -1: Inherit returns with no descriptor at all, so spawn skips the dup2 for that
  // stream and the child keeps ours.
  child_fd = parent_fd = -1;
  switch (mode) {
    case Stdio::Inherit:
      return Ok();
    case Stdio::Null:
      child_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (child_fd < 0) return IoError::from_errno(errno, "cannot open /dev/null");
      break;
    case Stdio::File:
      if (file.empty()) return IoError(IoErrorKind::InvalidInput, "output to a file needs a file path");
      // O_APPEND makes every write land at the file's end, so earlier output in the file is kept.
      child_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (child_fd < 0) return IoError::from_errno(errno, "cannot open output file " + quoted_form(file));
      break;
    case Stdio::Capture: {
      int p[2];
      // Both ends are close-on-exec; the child still gets the write end, because a dup2 onto 1 or
      // 2 yields a descriptor without that flag.
      if (::pipe2(p, O_CLOEXEC) != 0) return IoError::from_errno(errno, "cannot create pipe");
      parent_fd = detail::high_fd(p[0]);
      child_fd = p[1];
      break;
    }
  }
  // Runs for the Null, File and Capture modes; Inherit has already returned.
  child_fd = detail::high_fd(child_fd);
  return Ok();
}

}  // namespace

// Spawn switches to this compiled account only when it differs from the current effective uid.
SpawnOptions& SpawnOptions::as_service_account() {
  user = settings::kServiceAccount;
  return *this;
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  // sigabbrev_np gives the name without "SIG", or null for an unknown number; signal 9 gives
  // "signal: 9 (SIGKILL)".
  const char* abbrev = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

// ---- Child -------------------------------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : program_(std::move(o.program_)), pid_(o.pid_), reaped_(o.reaped_), own_group_(o.own_group_),
      out_fd_(o.out_fd_), err_fd_(o.err_fd_) {
  // With pid -1 and no pipes, the moved-from destructor neither closes anything nor reaps the
  // process.
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // This object's own pipes are closed, and its unreaped process is handed to a background
    // reaper before the other's state is taken.
    close_pipes();
    if (pid_ > 0 && !reaped_) reap_in_background(pid_);
    program_ = std::move(o.program_);
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    own_group_ = o.own_group_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
  }
  return *this;
}

// An unreaped child is reaped in the background, so destruction never blocks.
Child::~Child() {
  close_pipes();
  if (pid_ > 0 && !reaped_) reap_in_background(pid_);
}

void Child::close_pipes() {
  detail::close_fd(out_fd_);
  detail::close_fd(err_fd_);
}

// With pid -1, wait, try_wait, signal and wait_with_output all answer InvalidInput afterwards.
void Child::detach() {
  close_pipes();
  if (pid_ > 0 && !reaped_) reap_in_background(pid_);
  pid_ = -1;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return IoError(IoErrorKind::InvalidInput, "no child process to wait for");
  int st = 0;
  // Blocks until the child ends; EINTR restarts. Any other error leaves reaped_ false, so a later
  // call may try again.
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno == EINTR) continue;
    return IoError::from_errno(errno, "cannot wait for " + quoted_text(program_));
  }
  reaped_ = true;
  return from_wait_status(st);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return IoError(IoErrorKind::InvalidInput, "no child process to wait for");
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0) {
    if (errno == EINTR) continue;
    return IoError::from_errno(errno, "cannot wait for " + quoted_text(program_));
  }
  // Zero means the child still runs: an empty optional, not an error.
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(from_wait_status(st));
}

Status Child::signal(int sig) {
  // Once the child has been reaped, its pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || reaped_) return IoError(IoErrorKind::InvalidInput, "the child process was already reaped");
  if (::kill(pid_, sig) != 0) return IoError::from_errno(errno, "cannot signal " + quoted_text(program_));
  return Ok();
}

Result<Output> Child::wait_with_output(std::optional<std::chrono::milliseconds> limit) {
  if (pid_ <= 0) return IoError(IoErrorKind::InvalidInput, "no child process to wait for");
  Output out;
  std::optional<Clock::time_point> deadline;
  // With a limit of 10000 ms, every check below compares the clock against the start plus 10 s;
  // with none, the final wait blocks.
  if (limit) deadline = Clock::now() + *limit;
  std::optional<Clock::time_point> ended_at;
  int st = 0;

  // Non-blocking reap for the read loop; it stores the status and the moment of exit, which starts
  // the drain window.
  auto check_exit = [&]() -> Status {
    if (reaped_) return Ok();
    pid_t r;
    while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "cannot wait for " + quoted_text(program_));
    }
    if (r == pid_) {
      reaped_ = true;
      ended_at = Clock::now();
      out.status = from_wait_status(st);
    }
    return Ok();
  };
  // Kills the whole group first when the child leads one, so descendants holding the pipes die
  // too, then blocks until the direct child is reaped.
  auto time_out = [&]() -> IoError {
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    close_pipes();
    return IoError(IoErrorKind::TimedOut, quoted_text(program_) + " did not finish within " +
                                              std::to_string(limit->count()) + "ms and was killed");
  };

  // Both pipes are drained together, so a child that fills one pipe never blocks while the other
  // is read; 100 ms polls let the exit and deadline checks run without any output.
  char buf[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (rc < 0 && errno != EINTR) return IoError::from_errno(errno, "cannot read output of " + quoted_text(program_));
    for (int i = 0; rc > 0 && i < n; ++i) {
      // On POLLHUP or POLLERR the read returns 0 or an error, which closes that descriptor below.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == out_fd_;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? out.stdout_text : out.stderr_text).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file, or an error other than EINTR or EAGAIN, closes that pipe; the loop goes on
        // while the other is open.
        detail::close_fd(is_out ? out_fd_ : err_fd_);
      }
    }
    ORVIK_TRY(check_exit());
    // A descendant may hold the pipes after the child ended: reading stops 500 ms after the reap,
    // and later output is not read.
    if (ended_at && Clock::now() - *ended_at > kDrainAfterExit) break;
    // The deadline applies only while the child runs; after the reap, only the drain window ends
    // the loop.
    if (!reaped_ && deadline && Clock::now() >= *deadline) return time_out();
  }
  close_pipes();
  // Both pipes are closed but the child runs: with a deadline it is polled every 10 ms until exit
  // or time-out, without one it is waited for.
  if (!reaped_) {
    if (deadline) {
      while (!reaped_) {
        ORVIK_TRY(check_exit());
        if (reaped_) break;
        if (Clock::now() >= *deadline) return time_out();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      auto s = wait();
      if (!s.ok()) return s.error();
      out.status = *s;
    }
  }
  return out;
}

// ---- spawn -------------------------------------------------------------------------------------------

namespace {

// The child of posix_spawn: standard streams, every other descriptor closed, default signal handling,
// optionally its own process group and working directory. Returns posix_spawn's error number.
int spawn_plainly(const std::string& exe, std::vector<char*>& argv, std::vector<char*>& envp,
                  const std::string& cwd, bool new_group, int in_fd, int out_fd, int err_fd, pid_t& pid) {
  // Each step runs only while rc is 0, so the first failing step's error number is returned, and
  // both objects are destroyed on every path after their init.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&fa); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  // Input is replaced every time; output and error only when spawn opened a descriptor for them.
  int rc = ::posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (rc == 0 && out_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (rc == 0 && err_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (rc == 0 && !cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Closes every descriptor from 3 up in the child, whether close-on-exec or not, so none of ours
  // reaches the program.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Ignored dispositions and the blocked mask would survive exec: give the program the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child lead a new group whose id is its own pid.
  if (rc == 0 && new_group) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// What the child of a start under another account needs; it reads nothing else of ours.
struct SwitchChild {
  int report_fd;
  bool new_group;
  int in_fd, out_fd, err_fd;
  const detail::Account* account;
  const char* cwd;
  const char* exe;
  char** argv;
  char** envp;
};

// Runs in a child that shares our memory: plain system calls only until exec. The credentials change
// through raw system calls, because the library's wrappers would try to change every thread of ours too.
int switch_child_main(void* p) {
  // Reads only what the parent prepared before clone; CLONE_VFORK suspends the parent until exec
  // or exit, so this data and the strings it points to stay alive.
  const SwitchChild& a = *static_cast<const SwitchChild*>(p);
  int rep = a.report_fd;
  // setpgid(0, 0) makes the child lead a group named by its own pid.
  if (a.new_group && ::setpgid(0, 0) != 0) detail::child_fail(rep, detail::kStageSetup, errno);
  detail::child_reset_signals();
  if (::dup2(a.in_fd, 0) < 0) detail::child_fail(rep, detail::kStageStdio, errno);
  if (a.out_fd >= 0 && ::dup2(a.out_fd, 1) < 0) detail::child_fail(rep, detail::kStageStdio, errno);
  if (a.err_fd >= 0 && ::dup2(a.err_fd, 2) < 0) detail::child_fail(rep, detail::kStageStdio, errno);
  detail::child_mark_fds_cloexec();
  // Groups, then gid, then uid: once the uid has changed, neither setgroups nor setgid would be
  // permitted.
  if (::syscall(SYS_setgroups, a.account->groups.size(), a.account->groups.data()) != 0)
    detail::child_fail(rep, detail::kStageGroups, errno);
  if (::syscall(SYS_setgid, a.account->gid) != 0) detail::child_fail(rep, detail::kStageGid, errno);
  if (::syscall(SYS_setuid, a.account->uid) != 0) detail::child_fail(rep, detail::kStageUid, errno);
  // chdir runs after the switch, so the target account must be able to enter the directory; an
  // empty text keeps ours.
  if (*a.cwd != '\0' && ::chdir(a.cwd) != 0) detail::child_fail(rep, detail::kStageChdir, errno);
  ::execve(a.exe, a.argv, a.envp);
  // execve returns only on failure, which is reported as the exec stage.
  detail::child_fail(rep, detail::kStageExec, errno);
  return 127;
}

}  // namespace

// Program resolution and account lookup come before any descriptor is opened, so their failures
// need no cleanup; later error paths close what they opened.
Result<Child> spawn(const SpawnOptions& o) {
  const std::string program_text = o.program.string();
  auto resolved = detail::resolve_program(o.program, o.env_set);
  if (!resolved.ok()) return start_error(program_text, resolved.error());

  std::optional<detail::Account> account;
  if (!o.user.empty()) {
    auto a = detail::lookup_account(o.user);
    if (!a.ok()) return start_error(program_text, a.error());
    account = *a;
  }
  // Already that user: nothing to switch (and an unprivileged caller could not call setgroups).
  bool switch_user = account && account->uid != ::geteuid();

  std::vector<std::string> env = detail::build_environment(o.env_set, o.env_remove, o.env_remove_prefixes,
                                                           account ? &*account : nullptr);
  std::vector<std::string> argv_s;
  // argv[0] is the program text as given, not the resolved path that is executed.
  argv_s.push_back(program_text);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  // These pointers point into argv_s and env, which must stay alive and unchanged until the child
  // has exec'd.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = resolved->string();
  // An empty text means no change of working directory in either start path.
  std::string cwd = o.working_dir ? o.working_dir->string() : std::string();

  int in_fd = -1, out_child = -1, out_parent = -1, err_child = -1, err_parent = -1;
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    detail::close_fd(in_fd);
    detail::close_fd(out_child);
    detail::close_fd(out_parent);
    detail::close_fd(err_child);
    detail::close_fd(err_parent);
    detail::close_fd(report[0]);
    detail::close_fd(report[1]);
  };

  // Input is always /dev/null, so a child never reads ours.
  in_fd = detail::high_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in_fd < 0) {
    int err = errno;
    cleanup();
    return start_error(program_text, IoError::from_errno(err, "cannot open /dev/null"));
  }
  if (Status s = open_output(o.stdout_mode, o.stdout_file, out_child, out_parent); !s.ok()) {
    cleanup();
    return start_error(program_text, s.error());
  }
  if (Status s = open_output(o.stderr_mode, o.stderr_file, err_child, err_parent); !s.ok()) {
    cleanup();
    return start_error(program_text, s.error());
  }
  // Hands the parent ends of the pipes to the Child; each is -1 when that stream is not captured.
  auto make_child = [&](pid_t pid) {
    Child child;
    child.program_ = program_text;
    child.pid_ = pid;
    child.own_group_ = o.new_process_group;
    child.out_fd_ = out_parent;
    child.err_fd_ = err_parent;
    log::trace(kTarget, "started {} as pid {}", quoted_text(program_text), pid);
    return child;
  };

  if (!switch_user) {
    // Without a user switch the child needs nothing posix_spawn cannot do, and posix_spawn does not copy
    // our page tables: a fork of this many-threaded service stalls every other thread's page faults and
    // allocations for milliseconds.
    pid_t pid = -1;
    int rc = spawn_plainly(exe, argv, envp, cwd, o.new_process_group, in_fd, out_child, err_child, pid);
    // The child's copies are closed here at once, so a captured pipe reaches end-of-file once the
    // child and its descendants close theirs.
    detail::close_fd(in_fd);
    detail::close_fd(out_child);
    detail::close_fd(err_child);
    if (rc != 0) {
      detail::close_fd(out_parent);
      detail::close_fd(err_parent);
      // posix_spawn reports one error for every step; a working directory we cannot enter explains it.
      struct stat st {};
      // A cwd "/srv/x" that is a file fails S_ISDIR, so the error names the chdir stage and that
      // directory instead of the executable.
      bool bad_cwd = !cwd.empty() && (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                                       ::access(cwd.c_str(), X_OK) != 0);
      std::string context = bad_cwd ? detail::stage_text(detail::kStageChdir) + std::string(" ") + quoted_form(cwd)
                                    : detail::stage_text(detail::kStageExec) + std::string(" ") + quoted_form(exe);
      return start_error(program_text, IoError::from_errno(rc, context));
    }
    // Repeats from the parent the group the attribute already set; its result is ignored.
    if (o.new_process_group) ::setpgid(pid, pid);
    return make_child(pid);
  }

  // Carries a failure of the child back; the write end is close-on-exec, so a successful exec
  // closes it.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    return start_error(program_text, IoError::from_errno(err, "cannot create pipe"));
  }
  report[0] = detail::high_fd(report[0]);
  report[1] = detail::high_fd(report[1]);

  // The child shares our memory until it execs (no copy of the page tables, see above) and runs on a stack
  // of its own; signals stay blocked around the clone so that none of our handlers runs in it.
  SwitchChild args{report[1], o.new_process_group, in_fd, out_child, err_child, &*account, cwd.c_str(),
                   exe.c_str(), argv.data(), envp.data()};
  // A 64 KiB stack of its own for the child; clone takes the top address, here aligned down to 16
  // bytes.
  std::vector<char> stack(64 * 1024);
  void* top = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(stack.data() + stack.size())) & ~std::uintptr_t{15});
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  // CLONE_VFORK returns only after the child has exec'd or exited, so args, stack and strings stay
  // valid; SIGCHLD makes it an ordinary waitable child.
  pid_t pid = ::clone(switch_child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  // Saved at once, so the mask restore that follows cannot overwrite the clone error.
  int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) {
    cleanup();
    return start_error(program_text, IoError::from_errno(clone_err, "cannot fork"));
  }

  if (o.new_process_group) ::setpgid(pid, pid);  // either side may win the race; both set the same group
  detail::close_fd(in_fd);
  detail::close_fd(out_child);
  detail::close_fd(err_child);
  // Our copy of the write end must be closed first, or the read below would never see end-of-file.
  detail::close_fd(report[1]);
  auto failure = detail::read_child_failure(report[0]);
  detail::close_fd(report[0]);
  // On a reported failure the child is reaped here, blocking, and the parent pipe ends are closed;
  // the error names the stage and, for chdir or exec, its path.
  if (failure) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    detail::close_fd(out_parent);
    detail::close_fd(err_parent);
    std::string context = detail::stage_text(failure->stage);
    if (failure->stage == detail::kStageChdir) context += " " + quoted_form(cwd);
    if (failure->stage == detail::kStageExec) context += " " + quoted_form(exe);
    return start_error(program_text, IoError::from_errno(failure->err, context));
  }

  return make_child(pid);
}

Result<Output> run(const SpawnOptions& options, std::optional<std::chrono::milliseconds> limit) {
  auto child = spawn(options);
  if (!child.ok()) return child.error();
  return child->wait_with_output(limit);
}

// ---- liveness, identity, trees -----------------------------------------------------------------------

std::optional<pid_t> valid_pid(std::int64_t pid) {
  // Zero and negative values would address groups or every process in kill, and values above
  // INT_MAX do not fit pid_t.
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_running(std::int64_t pid) {
  auto p = valid_pid(pid);
  return p && detail::alive(*p);
}

Result<std::uint64_t> process_start_time(std::int64_t pid) {
  auto p = valid_pid(pid);
  if (!p) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  auto st = detail::read_proc_stat(*p);
  // A missing stat entry counts as a process that no longer exists.
  if (!st) return IoError(IoErrorKind::NotFound, "process " + std::to_string(pid) + " does not exist", ESRCH);
  return st->start_time;
}

Result<std::filesystem::path> image_path(std::int64_t pid) {
  auto p = valid_pid(pid);
  if (!p) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut: the buffer doubles (4096, 8192, ...) until the text fits.
  std::string link = "/proc/" + std::to_string(*p) + "/exe";
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      if (err == ENOENT || err == ESRCH)
        return IoError(IoErrorKind::NotFound, "process " + std::to_string(pid) + " has no image (not running)", err);
      return IoError::from_errno(err, "cannot read image of process " + std::to_string(pid));
    }
    if (static_cast<size_t>(n) < buf.size()) {
      std::string text(buf.data(), static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      // The kernel appends " (deleted)" once the image has been removed or replaced; it is
      // stripped to give the path.
      if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        text.resize(text.size() - kDeleted.size());
      return std::filesystem::path(text);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {
template <typename F>
void for_each_pid(F&& f) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Only names that start with 1-9 and that strtol reads to the end are process directories;
    // "self" and "net" are skipped.
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long v = std::strtol(n, &end, 10);
    if (*end != '\0' || v <= 0 || v > INT_MAX) continue;
    f(static_cast<pid_t>(v));
  }
  ::closedir(d);
}
}  // namespace

// Reads every process's stat to compare parent ids; the result is sorted ascending.
std::vector<pid_t> children(std::int64_t pid) {
  std::vector<pid_t> out;
  auto p = valid_pid(pid);
  if (!p) return out;
  for_each_pid([&](pid_t q) {
    auto st = detail::read_proc_stat(q);
    if (st && st->ppid == *p) out.push_back(q);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<pid_t> kill_process_tree(std::int64_t root, std::chrono::milliseconds per_process) {
  std::vector<pid_t> killed;
  auto r = valid_pid(root);
  if (!r) return killed;
  std::vector<pid_t> list{*r};
  // The list grows while it is walked, breadth-first, and each pid is added once, so parents come
  // before their descendants.
  for (size_t i = 0; i < list.size(); ++i) {
    for (pid_t c : children(list[i]))
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  }
  // Reversed, so the deepest descendants are killed first, before the parents their scan went
  // through.
  std::reverse(list.begin(), list.end());
  for (pid_t p : list) {
    // A process gone since the scan is skipped, and only one that accepted SIGKILL is reported as
    // killed.
    auto st = detail::read_proc_stat(p);
    if (!st) continue;
    if (::kill(p, SIGKILL) != 0) continue;
    killed.push_back(p);
    auto until = Clock::now() + per_process;
    // Polls every 5 ms until the process is no longer alive or per_process has passed; running out
    // of time still counts the pid as killed.
    while (detail::alive(p, st->start_time) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log::trace(kTarget, "terminated pid={}", p);
  }
  return killed;
}

// Collects the inodes of listening sockets on the port from both tables, then finds the processes
// that hold them through /proc/<pid>/fd.
Result<std::optional<pid_t>> tcp_listener_pid(std::int64_t port) {
  if (port < 1 || port > 65535)
    return IoError(IoErrorKind::InvalidInput, "port " + std::to_string(port) + " is outside 1-65535");
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) {
      int err = errno;
      if (std::string_view(table) == "/proc/net/tcp6" && err == ENOENT) continue;  // no IPv6 here
      // A failed open that set no errno still reports EIO.
      return IoError::from_errno(err ? err : EIO, std::string("cannot read ") + table);
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      // A line that does not parse into ten fields is skipped, not an error.
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local field ends in ":" and the port in hex: ":1F90" is port 8080.
      unsigned long lport = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (static_cast<std::int64_t>(lport) != port || inode == 0) continue;
      // An inode that appears twice is kept once.
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return std::optional<pid_t>();

  std::map<unsigned long, std::set<pid_t>> holders;
  for_each_pid([&](pid_t p) {
    std::string dir = "/proc/" + std::to_string(p) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    char target[128];
    while (dirent* e = ::readdir(d)) {
      // Skips "." and ".."; a link that cannot be read is ignored.
      if (e->d_name[0] == '.') continue;
      std::string link = dir + "/" + e->d_name;
      // One byte of the buffer is kept for the terminator added below.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long ino = 0;
      if (std::sscanf(target, "socket:[%lu]", &ino) == 1 &&
          std::find(inodes.begin(), inodes.end(), ino) != inodes.end())
        holders[ino].insert(p);
    }
    ::closedir(d);
  });
  // Inodes are tried in table order; the first one with a visible holder decides the answer.
  for (unsigned long ino : inodes) {
    auto it = holders.find(ino);
    if (it == holders.end()) continue;
    // Forked workers share the socket: the owner is the holder whose parent does not hold it.
    for (pid_t p : it->second) {
      auto st = detail::read_proc_stat(p);
      if (st && !it->second.count(st->ppid)) return std::optional<pid_t>(p);
    }
    // When every holder's parent also holds the socket, the lowest pid of the set is returned.
    return std::optional<pid_t>(*it->second.begin());
  }
  // Someone listens whom we may not look at (another account's process while we are not root): the port
  // is taken all the same.
  return IoError(IoErrorKind::AddrInUse,
                 "port " + std::to_string(port) + " is held by a process whose owner cannot be seen");
}

// ---- JobHandle ---------------------------------------------------------------------------------------

JobHandle::JobHandle(JobHandle&& o) noexcept : keeper_(o.keeper_), keeper_fd_(o.keeper_fd_), groups_(std::move(o.groups_)) {
  // With no keeper, no write end and no groups, the moved-from handle's close does nothing.
  o.keeper_ = -1;
  o.keeper_fd_ = -1;
  o.groups_.clear();
}

JobHandle& JobHandle::operator=(JobHandle&& o) noexcept {
  if (this != &o) {
    // This handle's groups are killed and its keeper reaped before the other handle's state is
    // taken.
    close();
    keeper_ = o.keeper_;
    keeper_fd_ = o.keeper_fd_;
    groups_ = std::move(o.groups_);
    o.keeper_ = -1;
    o.keeper_fd_ = -1;
    o.groups_.clear();
  }
  return *this;
}

JobHandle::~JobHandle() { close(); }

Result<JobHandle> JobHandle::create() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return IoError::from_errno(errno, "cannot create job");
  int rd = detail::high_fd(p[0]);
  int wr = detail::high_fd(p[1]);
  // Becomes the keeper's standard input, output and error.
  int nul = detail::high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (rd < 0 || wr < 0 || nul < 0) {
    int err = errno;
    detail::close_fd(rd);
    detail::close_fd(wr);
    detail::close_fd(nul);
    return IoError::from_errno(err, "cannot create job");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    detail::close_fd(rd);
    detail::close_fd(wr);
    detail::close_fd(nul);
    return IoError::from_errno(err, "cannot create job");
  }
  if (pid == 0) {
    // The keeper: waits for the handle's end (EOF, also when the owner dies) and kills the job's groups.
    ::setsid();  // out of the terminal's reach, so Ctrl-C cannot end it before the job
    // SIGPIPE and the terminal and stop signals are ignored, so end-of-file on the pipe and
    // SIGKILL remain the ways the keeper ends.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    // Keep only the read end: other jobs' write ends must not stay open here.
    if (rd > 3) ::close_range(3, static_cast<unsigned>(rd - 1), 0);
    ::close_range(static_cast<unsigned>(rd + 1), ~0U, 0);
    // Holds at most 1024 group ids; further ones are read from the pipe but not kept.
    static pid_t groups[1024];
    size_t count = 0;
    for (;;) {
      std::int32_t g;
      // Each assign writes one 4-byte id; a short read, end-of-file or an error ends the loop and
      // starts the kills.
      ssize_t n = ::read(rd, &g, sizeof g);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof g)) break;
      // Ids of 1 or less are never stored: kill(0) would hit the keeper's own group and kill(-1)
      // every process.
      if (count < sizeof groups / sizeof groups[0] && g > 1) groups[count++] = g;
    }
    for (size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
  }
  ::close(rd);
  ::close(nul);
  JobHandle job;
  job.keeper_ = pid;
  job.keeper_fd_ = wr;
  return job;
}

// Only a group leader can be assigned, because the keeper kills by group id: pid 4321 in group
// 4300 is refused.
Status JobHandle::assign(pid_t pid) {
  if (keeper_fd_ < 0) return IoError(IoErrorKind::InvalidInput, "the job is closed");
  auto p = valid_pid(pid);
  // Pid 1 is refused: as a group id it would make the kills reach every process.
  if (!p || *p == 1) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  pid_t g = ::getpgid(*p);
  if (g < 0) return IoError::from_errno(errno, "cannot assign process " + std::to_string(pid) + " to the job");
  if (g != *p)
    return IoError(IoErrorKind::InvalidInput,
                   "process " + std::to_string(pid) + " does not lead its own process group");
  std::int32_t v = *p;
  ssize_t n;
  do {
    // A 4-byte write to a pipe is atomic, so ids from several writers never interleave.
    n = ::write(keeper_fd_, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof v))
    return IoError::from_errno(n < 0 ? errno : EIO, "cannot assign process " + std::to_string(pid) + " to the job");
  // Also kept here, so close can kill the groups itself and not through the keeper alone.
  groups_.push_back(*p);
  return Ok();
}

void JobHandle::close() {
  // Kills the groups from here, then closes the write end so that the keeper sees end-of-file,
  // kills them again and exits; the wait reaps it.
  for (pid_t g : groups_) ::kill(-g, SIGKILL);
  groups_.clear();
  detail::close_fd(keeper_fd_);
  if (keeper_ > 0) {
    int st;
    while (::waitpid(keeper_, &st, 0) < 0 && errno == EINTR) {
    }
    keeper_ = -1;
  }
}

}  // namespace orvik::platform::process
