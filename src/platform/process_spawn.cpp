// Starting programs: posix_spawn when we stay who we are, a memory-sharing clone that switches to the
// account otherwise. Either way a start failure is an error naming the program and the failing step.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/path_text.h"
#include "logging/console.h"
#include "logging/log.h"
#include "platform/account.h"
#include "platform/child_start.h"
#include "platform/probe.h"
#include "platform/process.h"

namespace orvik::platform::process {

namespace {

constexpr std::string_view kTarget = "orvik_bus::platform::process";

IoError start_error(const std::string& program, const IoError& cause) {
  IoError e = cause;
  e.message = "failed to start " + quoted_text(program) + ": " + cause.message;
  note_probe_failure(e);
  return e;
}

// One output stream: what the child writes to, and what we read from when it is captured.
struct OutputEnds {
  UniqueFd child;
  UniqueFd parent;
};

Result<OutputEnds> open_output(Stdio mode, const std::filesystem::path& file) {
  switch (mode) {
    case Stdio::Inherit:
      return OutputEnds{};
    case Stdio::Null: {
      auto fd = open_fd("/dev/null", O_WRONLY, "cannot open /dev/null");
      if (!fd.ok()) return fd.error();
      return OutputEnds{std::move(*fd), UniqueFd()};
    }
    case Stdio::File: {
      if (file.empty()) return IoError(IoErrorKind::InvalidInput, "output to a file needs a file path");
      auto fd = open_fd(file, O_WRONLY | O_CREAT | O_APPEND, "cannot open output file " + quoted_form(file), 0644);
      if (!fd.ok()) return fd.error();
      return OutputEnds{std::move(*fd), UniqueFd()};
    }
    case Stdio::Capture: {
      auto p = open_pipe();
      if (!p.ok()) return p.error();
      return OutputEnds{std::move(p->write), std::move(p->read)};
    }
  }
  return OutputEnds{};
}

// Output without a line feed is passed on once this much of it has come; on a regular file, also the most
// text one marked line holds.
constexpr std::size_t kRelayLineCap = 16384;

// How many bytes of a child's text one marked line holds, escapes included: kRelayLineCap on a regular file,
// elsewhere (a pipe, a terminal) so little that the whole marked line is one write no other writer's bytes
// can split.
std::size_t relayed_text_cap(int stream, std::size_t mark_size) {
  struct stat st {};
  if (::fstat(stream, &st) == 0 && S_ISREG(st.st_mode)) return kRelayLineCap;
  return log::console::kWholeWrite - mark_size - 1;
}

// A child's line as the marked lines that reach our stream: control characters other than tab escaped, so
// that nothing the child writes can start a line of its own or pass for one of ours; each line holds at most
// `cap` bytes of text as written, cut between characters, never inside one or inside an escape. An empty
// text gives one marked empty line.
std::vector<std::string> relayed_lines(const std::string& mark, std::string_view text, std::size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> out;
  std::string line = mark;
  auto finish = [&] {
    line += '\n';
    out.push_back(std::move(line));
    line = mark;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool control = (c < 0x20 && c != '\t') || c == 0x7f;
    // A well-formed UTF-8 sequence stays together; any other byte stands alone.
    std::size_t n = c >= 0xf8 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (n > text.size() - i) n = 1;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) n = 1;
    if (line.size() - mark.size() + (control ? 4 : n) > cap) finish();
    if (control) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    } else {
      line.append(text.substr(i, n));
    }
    i += n;
  }
  if (line.size() > mark.size() || out.empty()) finish();
  return out;
}

// Copies what comes through `from` to our stream `stream` (as it is now), line by line, each piece marked and
// written under the lock of our own console lines, taken per piece (a line of ours waits for at most one),
// until every writer has closed it. Our stream gone (a reader gone is a failed write, never SIGPIPE), the
// rest is read and dropped: the child never blocks on a full pipe.
void relay(UniqueFd from, int stream, std::string mark) {
  UniqueFd to(::fcntl(stream, F_DUPFD_CLOEXEC, 3));
  const std::size_t cap = relayed_text_cap(to.get(), mark.size());
  auto copy = [from = std::move(from), to = std::move(to), mark, cap]() {
    bool writing = to.valid();
    auto emit = [&](std::string_view text) {
      if (writing) writing = log::console::write_lines(to.get(), relayed_lines(mark, text, cap)) == 0;
    };
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(from.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line = std::string_view(pending).substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        emit(line);
      }
      pending.erase(0, start);
      if (const std::size_t whole = pending.size() / kRelayLineCap * kRelayLineCap; whole > 0) {
        emit(std::string_view(pending).substr(0, whole));
        pending.erase(0, whole);
      }
    }
    if (!pending.empty()) emit(pending);
  };
  try {
    std::thread(std::move(copy)).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "cannot pass on the output of {}: {}", mark, e.what());
  }
}

// Everything a start needs once the program, account and streams are settled.
struct Launch {
  std::string exe;
  std::string cwd;  // "": ours
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  bool new_group = false;
  bool new_session = false;  // also a new group
  int in_fd = -1, out_fd = -1, err_fd = -1;
  rlim_t address_space = RLIM_INFINITY;
  rlim_t cpu_seconds = RLIM_INFINITY;
  int exe_fd = -1;  // >= 0: executed from this descriptor
  bool limited() const { return address_space != RLIM_INFINITY || cpu_seconds != RLIM_INFINITY; }
};

// The child of posix_spawn: standard streams, every other descriptor closed, default signal handling,
// optionally its own process group or session and working directory. Returns posix_spawn's error number.
int spawn_plainly(Launch& l, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&fa); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  int rc = ::posix_spawn_file_actions_adddup2(&fa, l.in_fd, 0);
  if (rc == 0 && l.out_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&fa, l.out_fd, 1);
  if (rc == 0 && l.err_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&fa, l.err_fd, 2);
  if (rc == 0 && !l.cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&fa, l.cwd.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Ignored dispositions and the blocked mask would survive exec: give the program the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (l.new_session)
    flags |= POSIX_SPAWN_SETSID;
  else if (l.new_group)
    flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0 && l.new_group && !l.new_session) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv = detail::exec_array(l.argv_texts);
  std::vector<char*> envp = detail::exec_array(l.env_texts);
  if (rc == 0) rc = ::posix_spawn(&pid, l.exe.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// Without a user switch the child needs nothing posix_spawn cannot do, and posix_spawn does not copy our
// page tables: a fork of this many-threaded service stalls every other thread's page faults and
// allocations for milliseconds.
Result<pid_t> start_plainly(Launch& l) {
  pid_t pid = -1;
  int rc = spawn_plainly(l, pid);
  if (rc == 0) return pid;
  // posix_spawn reports one error for every step; a working directory we cannot enter explains it.
  struct stat st {};
  bool bad_cwd = !l.cwd.empty() && (::stat(l.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                                    ::access(l.cwd.c_str(), X_OK) != 0);
  detail::ChildFailure failure{bad_cwd ? detail::kStageChdir : detail::kStageExec, rc};
  return IoError::from_errno(rc, detail::failure_context(failure, l.cwd, l.exe));
}

// The program, opened for executing it from its descriptor: a regular file only root (or we) can change.
Result<UniqueFd> open_program(const std::filesystem::path& program) {
  auto fd = open_fd(program, O_PATH | O_NOFOLLOW, "cannot open the program " + quoted_form(program));
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return IoError::from_errno(errno, "cannot read " + quoted_form(program));
  const bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!S_ISREG(st.st_mode) || !ours || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return IoError(IoErrorKind::PermissionDenied,
                   quoted_form(program) + " is not a regular file that only root can change");
  return fd;
}

// Why another account was denied the program or its working directory when a directory on the way bars it
// (that directory named); Ok when none does.
Status barred_way(const Launch& l, const detail::Account* account, const detail::ChildFailure& failure) {
  if (account == nullptr || failure.err != EACCES) return Ok();
  if (failure.stage == detail::kStageChdir)
    return detail::account_can_reach(*account, l.cwd, "the working directory");
  if (failure.stage == detail::kStageExec && l.exe_fd < 0)
    return detail::account_can_reach(*account, std::filesystem::path(l.exe).parent_path(),
                                     "the program's directory");
  return Ok();
}

struct SwitchChild {
  detail::ChildExec exec;
  bool new_group;
  bool new_session;
};

// Runs in a child that shares our memory: plain system calls only until exec.
int switch_child_main(void* p) {
  const SwitchChild& a = *static_cast<const SwitchChild*>(p);
  if (a.new_session && ::setsid() < 0) detail::child_fail(a.exec.report_fd, detail::kStageSession, errno);
  if (!a.new_session && a.new_group && ::setpgid(0, 0) != 0)
    detail::child_fail(a.exec.report_fd, detail::kStageSetup, errno);
  detail::child_exec(a.exec);
}

// The child shares our memory until it execs (no copy of the page tables, see above) and runs on a stack
// of its own; signals stay blocked around the clone so that none of our handlers runs in it. Without an
// account it stays who we are (a start under limits, which posix_spawn cannot set).
Result<pid_t> start_as(Launch& l, const detail::Account* account) {
  auto report = open_pipe();
  if (!report.ok()) return report.error();
  std::vector<char*> argv = detail::exec_array(l.argv_texts);
  std::vector<char*> envp = detail::exec_array(l.env_texts);
  SwitchChild args{{report->write.get(), l.in_fd, l.out_fd, l.err_fd, account, l.cwd.c_str(), l.exe.c_str(),
                    argv.data(), envp.data(), l.address_space, l.cpu_seconds, l.exe_fd},
                   l.new_group, l.new_session};
  std::vector<char> stack(64 * 1024);
  void* top = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(stack.data() + stack.size())) & ~std::uintptr_t{15});
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = ::clone(switch_child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return IoError::from_errno(clone_err, "cannot fork");

  report->write.reset();
  if (auto failure = detail::read_child_failure(report->read.get())) {
    detail::reap_child(pid);
    ORVIK_TRY(barred_way(l, account, *failure));
    return IoError::from_errno(failure->err, detail::failure_context(*failure, l.cwd, l.exe));
  }
  return pid;
}

}  // namespace

SpawnOptions& SpawnOptions::as_service_account() {
  user = account::component_account();
  return *this;
}

Result<Child> spawn(const SpawnOptions& o) {
  const std::string program_text = o.program.string();
  std::optional<detail::Account> account;
  if (!o.user.empty()) {
    auto a = detail::lookup_account(o.user);
    if (!a.ok()) return start_error(program_text, a.error());
    account = *a;
  }

  Launch l;
  l.env_texts = detail::build_environment(o.env_set, o.env_remove, o.env_remove_prefixes,
                                          account ? &*account : nullptr);
  auto resolved = detail::resolve_program(o.program, l.env_texts);
  if (!resolved.ok()) return start_error(program_text, resolved.error());
  l.exe = resolved->string();
  l.cwd = o.working_dir ? o.working_dir->string() : std::string();
  l.argv_texts.push_back(program_text);
  l.argv_texts.insert(l.argv_texts.end(), o.args.begin(), o.args.end());
  l.new_group = o.new_process_group;
  l.new_session = o.new_session;
  UniqueFd exe_fd;
  if (o.exec_from_descriptor) {
    auto opened = open_program(*resolved);
    if (!opened.ok()) return start_error(program_text, opened.error());
    exe_fd = std::move(*opened);
    l.exe_fd = exe_fd.get();
  }

  UniqueFd in_parent;
  auto in = [&]() -> Result<UniqueFd> {
    if (!o.stdin_pipe) return open_fd("/dev/null", O_RDONLY, "cannot open /dev/null");
    auto p = open_pipe();
    if (!p.ok()) return p.error();
    in_parent = std::move(p->write);
    return std::move(p->read);
  }();
  if (!in.ok()) return start_error(program_text, in.error());
  // A child of another account never holds our own streams (it could rewrite what they lead to): it
  // writes to a pipe that relay() passes on.
  const bool switched = account && !account->is_current();
  const bool relay_out = switched && o.stdout_mode == Stdio::Inherit;
  const bool relay_err = switched && o.stderr_mode == Stdio::Inherit;
  auto out = open_output(relay_out ? Stdio::Capture : o.stdout_mode, o.stdout_file);
  if (!out.ok()) return start_error(program_text, out.error());
  auto err = open_output(relay_err ? Stdio::Capture : o.stderr_mode, o.stderr_file);
  if (!err.ok()) return start_error(program_text, err.error());
  l.in_fd = in->get();
  l.out_fd = out->child.get();
  l.err_fd = err->child.get();
  if (o.address_space_limit) l.address_space = static_cast<rlim_t>(*o.address_space_limit);
  if (o.cpu_seconds_limit) l.cpu_seconds = static_cast<rlim_t>(*o.cpu_seconds_limit);

  // posix_spawn can neither switch accounts, set limits nor execute a descriptor.
  auto pid = switched || l.limited() || l.exe_fd >= 0 ? start_as(l, switched ? &*account : nullptr)
                                                      : start_plainly(l);
  if (!pid.ok()) return start_error(program_text, pid.error());
  // Either side may win the race; both set the same group. A session leader has its group already.
  if (o.new_process_group && !o.new_session) ::setpgid(*pid, *pid);

  Child child;
  child.program_ = program_text;
  child.pid_ = *pid;
  child.own_group_ = o.new_process_group || o.new_session;
  child.capture_cap_ = o.capture_cap;
  child.in_fd_ = std::move(in_parent);
  const std::string mark = "[" + o.program.filename().string() + " " + std::to_string(*pid) + "] ";
  if (relay_out)
    relay(std::move(out->parent), STDOUT_FILENO, mark);
  else
    child.out_fd_ = std::move(out->parent);
  if (relay_err)
    relay(std::move(err->parent), STDERR_FILENO, mark);
  else
    child.err_fd_ = std::move(err->parent);
  log::trace(kTarget, "started {} as pid {}", quoted_text(program_text), *pid);
  return child;
}

Result<Output> run(const SpawnOptions& options, std::optional<std::chrono::milliseconds> limit) {
  auto child = spawn(options);
  if (!child.ok()) return child.error();
  return child->wait_with_output(limit);
}

}  // namespace orvik::platform::process
