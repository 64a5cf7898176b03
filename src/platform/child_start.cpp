/*
 * Prepares and performs the start of a program in a child process. Before the fork,
 * lookup_account, build_environment, resolve_program and exec_array turn an account name,
 * environment changes and a program name into the ids, the "K=V" array and the path that exec
 * needs. account_can_reach checks, on a short-lived thread that takes the account's file-system
 * ids, whether that account could pass through to a directory. After the fork, child_exec resets
 * signals, redirects the standard streams, sets limits and credentials, changes directory and
 * execs, and any failing step ends in child_fail, which writes a ChildFailure to the report
 * descriptor and exits with 127. The parent reads that record with read_child_failure, where end
 * of file means the exec went ahead, words it with failure_context, and collects the status with
 * reap_child.
 */
#include "platform/child_start.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "platform/fd.h"
#include "platform/probe.h"

extern char** environ;

namespace orvik::platform::detail {

namespace {

// SIGKILL and SIGSTOP are skipped because their handling cannot be changed; the results of
// sigaction for the other numbers are not checked.
void child_reset_signals() {
  // Ignored dispositions and the blocked mask survive exec: give the program the defaults.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Marks every descriptor from 3 up close-on-exec, so that only 0, 1 and 2 reach the program.
// close_range does this in one call. When it fails, the loop sets the flag one descriptor at a
// time up to the soft RLIMIT_NOFILE, capped at 65536: with a limit of 1024 it covers descriptors 3
// to 1023.
void child_mark_fds_cloexec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  int limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    limit = static_cast<int>(rl.rlim_cur);
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// "root" or the number when the user id has no name.
std::string owner_name(uid_t uid) {
  // The buffer has a fixed size of 16384 bytes, so an entry that does not fit falls back to the
  // number, just as any other lookup error does.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return pw.pw_name;
  return std::to_string(uid);
}

std::string mode_text(mode_t mode) {
  char text[8];
  // Keeps only the permission and special bits, as four octal digits: a directory mode of 040750
  // prints as 0750.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool Account::is_current() const { return uid == ::geteuid(); }

// Sizes the buffer from sysconf, or 16384 when sysconf gives no hint, and doubles it for as long
// as getpwnam_r answers ERANGE.
Result<Account> lookup_account(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) return IoError::from_errno(rc, "cannot look up account \"" + name + "\"");
  if (!found) {
    // glibc answers "no such account" also when it could not open the account database (no descriptor
    // left): that answer holds only when the database can be opened.
    auto database = open_fd("/etc/passwd", O_RDONLY, "cannot look up account \"" + name + "\"");
    // Only when the open fails with an error that cannot_run picks out is that error returned; a
    // successful open, or any other failure, leaves the answer as NotFound.
    if (!database.ok() && cannot_run(database.error().os_code)) return database.error();
    return IoError(IoErrorKind::NotFound, "account \"" + name + "\" does not exist");
  }
  Account a;
  a.name = name;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  // An account with no home directory gets an empty home, and build_environment then leaves HOME
  // unset for it.
  a.home = pw.pw_dir ? pw.pw_dir : "";
  // getgrouplist returns -1 when the array is too small and sets n to the count it needs. The loop
  // grows the array to that count, or doubles it when n did not grow, and tries again. For a user
  // in 40 groups, the 32-slot call fails with n = 40, the second call fits, and the array is cut
  // to 40.
  int ngroups = 32;
  for (;;) {
    a.groups.resize(static_cast<size_t>(ngroups));
    int n = ngroups;
    if (::getgrouplist(name.c_str(), a.gid, a.groups.data(), &n) >= 0) {
      a.groups.resize(static_cast<size_t>(n));
      break;
    }
    ngroups = n > ngroups ? n : ngroups * 2;
  }
  return a;
}

Status account_can_reach(const Account& account, const std::filesystem::path& given, std::string_view what) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(given, ec);
  if (ec) return IoError::from_error_code(ec);
  std::optional<std::filesystem::path> barred;
  int err = 0;
  // The walk runs on a thread of its own so that the credential change never touches the caller's
  // thread. err and barred carry the outcome back and are read only after the join.
  const auto walk = [&] {
    // The raw system calls change this thread's credentials alone (the library's wrappers would change every
    // thread's); they end with the thread. A file-system user id other than 0 drops root's overrides.
    if (!account.is_current()) {
      // setgroups goes first, while the thread still has root's privilege; the file-system ids
      // follow it.
      if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) {
        err = errno;
        return;
      }
      ::syscall(SYS_setfsgid, account.gid);
      ::syscall(SYS_setfsuid, account.uid);
      // setfsuid and setfsgid return the previous id and never report failure. Calling each with
      // -1, which is no valid id, reads the current value back, so a switch that did not take
      // effect becomes EPERM.
      if (::syscall(SYS_setfsuid, static_cast<uid_t>(-1)) != static_cast<long>(account.uid) ||
          ::syscall(SYS_setfsgid, static_cast<gid_t>(-1)) != static_cast<long>(account.gid)) {
        err = EPERM;
        return;
      }
    }
    // Tests "/" and then each longer prefix in turn. For /srv/data/db the kernel is asked about /,
    // /srv, /srv/data and /srv/data/db in that order, and the walk stops at the first refusal.
    // AT_EACCESS makes it judge by the thread's effective ids, which for file access are the
    // file-system ids just set.
    const std::filesystem::path below = dir.relative_path();
    std::filesystem::path way = "/";
    auto next = below.begin();
    for (;;) {
      if (::syscall(SYS_faccessat2, AT_FDCWD, way.c_str(), X_OK, AT_EACCESS) != 0) {
        // A kernel without faccessat2 cannot judge it: the start that needs the way says what it meets.
        if (errno == EACCES) barred = way;
        else if (errno != ENOENT && errno != ENOTDIR && errno != ENOSYS) err = errno;
        return;
      }
      if (next == below.end()) return;
      way /= *next++;
    }
  };
  try {
    // Constructing std::thread throws system_error when no thread can be created. The join
    // guarantees the walk has finished before err and barred are read.
    std::thread(walk).join();
  } catch (const std::system_error& e) {
    return IoError::from_error_code(e.code());
  }
  const std::string shown_dir = std::string(what) + " " + quoted_form(dir);
  if (err != 0)
    return IoError::from_errno(
        err, "cannot tell whether the account " + quoted_text(account.name) + " can reach " + shown_dir);
  if (!barred) return Ok();
  struct stat st {};
  std::string held;
  // The owner and mode are extra detail; if stat fails, the message simply goes without them.
  if (::stat(barred->c_str(), &st) == 0)
    held = " (owner " + owner_name(st.st_uid) + ", mode " + mode_text(st.st_mode) + ")";
  return IoError(IoErrorKind::PermissionDenied,
                 "the account " + quoted_text(account.name) + " cannot enter " + quoted_form(*barred) + held +
                     " on the way to " + shown_dir +
                     ": choose a place it can reach (for example below /var/lib), or let it through with chmod o+x " +
                     quoted_form(*barred));
}

std::vector<std::string> build_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& remove_prefixes,
                                           const Account* account) {
  // A std::map gives one entry per name and a sorted output. When environ holds the same name
  // twice, the first one wins, because emplace keeps the existing entry.
  std::map<std::string, std::string> env;
  // `remove` and `remove_prefixes` apply only to the inherited environment; the other account's
  // fixed set never passes through them.
  if (account && !account->is_current()) {
    // Another account gets nothing of ours: our settings and PATH entries are not its business, and a
    // directory of ours in its PATH would run programs it chose from there.
    env["PATH"] = kAccountPath;
    if (const char* lang = std::getenv("LANG")) env["LANG"] = lang;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      // Entries with no '=' or with an empty name are dropped.
      if (eq == std::string::npos || eq == 0) continue;
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& name : remove) env.erase(name);
    for (const auto& prefix : remove_prefixes) {
      for (auto it = env.begin(); it != env.end();) {
        // rfind(prefix, 0) == 0 is a starts-with test: the prefix "ORVIK_" drops ORVIK_HOME but
        // keeps MY_ORVIK.
        if (it->first.rfind(prefix, 0) == 0)
          it = env.erase(it);
        else
          ++it;
      }
    }
  }
  // HOME, USER and LOGNAME describe the account even when it is the current one. `set` is applied
  // after them, so it overrides these as well.
  if (account) {
    if (!account->home.empty()) env["HOME"] = account->home;
    env["USER"] = account->name;
    env["LOGNAME"] = account->name;
  }
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Result<std::filesystem::path> resolve_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& env) {
  std::string text = program.string();
  if (text.empty()) return IoError(IoErrorKind::InvalidInput, "no program given");
  // Any name containing '/' is returned as given, without checking that it exists or can be run.
  if (text.find('/') != std::string::npos) return program;
  std::string path_var = kAccountPath;
  for (const std::string& entry : env)
    if (entry.rfind("PATH=", 0) == 0) path_var = entry.substr(5);
  std::istringstream dirs(path_var);
  std::string dir;
  bool saw_denied = false;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory: with "/bin::/usr/bin", the middle element
    // tries ./name.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / text;
    // access judges with this process's real ids, not those of the account the program will run
    // as. A match that is not a regular file, such as a directory, is passed over and the search
    // goes on.
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    } else if (errno == EACCES) {
      saw_denied = true;
    }
  }
  // The result is ENOENT unless some candidate was refused with EACCES, in which case a program
  // that exists but cannot be run is reported as denied rather than missing.
  int err = saw_denied ? EACCES : ENOENT;
  return IoError::from_errno(err, "cannot find program \"" + text + "\" in PATH");
}

// The pointers point into the buffers of `texts`, so resizing or destroying `texts` leaves them
// dangling.
std::vector<char*> exec_array(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Any stage number not listed here reads "starting".
const char* stage_text(int stage) {
  switch (stage) {
    case kStageSetup: return "setting up the child";
    case kStageStdio: return "redirecting standard streams";
    case kStageGroups: return "setting supplementary groups";
    case kStageGid: return "switching group";
    case kStageUid: return "switching user";
    case kStageChdir: return "changing to the working directory";
    case kStageExec: return "executing the program";
    case kStageFork: return "forking";
    case kStageSession: return "creating a session";
    case kStageLimits: return "setting resource limits";
  }
  return "starting";
}

// Only the chdir stage adds the directory, and only when one was given; only the exec stage adds
// the program. A failed exec of /usr/bin/x reads "executing the program" followed by the quoted
// path.
std::string failure_context(const ChildFailure& failure, std::string_view cwd, std::string_view exe) {
  std::string context = stage_text(failure.stage);
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  if (failure.stage == kStageChdir && !cwd.empty()) context.append(" ").append(quoted_text(cwd));
  if (failure.stage == kStageExec) context.append(" ").append(quoted_text(exe));
  return context;
}

// The order matters. The streams are duplicated before the close-on-exec marking, which spares 0
// to 2. Limits, setgroups and setgid come before setuid, because once the uid drops, the process
// no longer has the privilege to change them. chdir follows the switch, so the directory is
// entered with the account's permissions.
void child_exec(const ChildExec& a) {
  int rep = a.report_fd;
  child_reset_signals();
  const int sources[] = {a.in_fd, a.out_fd, a.err_fd};
  for (int target = 0; target < 3; ++target)
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) child_fail(rep, kStageStdio, errno);
  child_mark_fds_cloexec();
  // The processor time limit ends the program with SIGXCPU, and a second later with SIGKILL.
  const rlimit address_space{a.address_space, a.address_space};
  // The hard limit is one second above the soft one: 10 CPU seconds gives soft 10 and hard 11.
  const rlimit cpu{a.cpu_seconds, a.cpu_seconds == RLIM_INFINITY ? RLIM_INFINITY : a.cpu_seconds + 1};
  if ((a.address_space != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &address_space) != 0) ||
      (a.cpu_seconds != RLIM_INFINITY && ::setrlimit(RLIMIT_CPU, &cpu) != 0))
    child_fail(rep, kStageLimits, errno);
  if (a.account) {
    if (::syscall(SYS_setgroups, a.account->groups.size(), a.account->groups.data()) != 0)
      child_fail(rep, kStageGroups, errno);
    if (::syscall(SYS_setgid, a.account->gid) != 0) child_fail(rep, kStageGid, errno);
    if (::syscall(SYS_setuid, a.account->uid) != 0) child_fail(rep, kStageUid, errno);
  }
  if (*a.cwd != '\0' && ::chdir(a.cwd) != 0) child_fail(rep, kStageChdir, errno);
  // Both exec calls return only on failure, and control then falls through to child_fail with the
  // exec stage and its errno.
  if (a.exe_fd >= 0)
    ::syscall(SYS_execveat, a.exe_fd, "", a.argv, a.envp, AT_EMPTY_PATH);
  else
    ::execve(a.exe, a.argv, a.envp);
  child_fail(rep, kStageExec, errno);
}

// The child exits with 127 after writing the record, so the parent gets both the record and that
// exit status.
void child_fail(int report_fd, int stage, int err) {
  ChildFailure f{stage, err};
  write_all(report_fd, bytes_of(f));
  ::_exit(127);
}

// A partial record counts as none, just like end of file.
std::optional<ChildFailure> read_child_failure(int fd) {
  ChildFailure f{};
  if (!read_exact(fd, &f, sizeof f)) return std::nullopt;
  return f;
}

// Only EINTR is retried; any other waitpid error gives -1 and leaves errno as waitpid set it.
int reap_child(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

}  // namespace orvik::platform::detail
