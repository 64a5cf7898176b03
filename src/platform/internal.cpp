/*
 * Helpers from the platform layer's detail namespace: a lock on the platform directory, reading
 * and writing JSON files, process inspection through /proc, account lookup, environment and
 * program resolution for a child, and the child's side of a start together with its failure
 * report. DirLock serializes changes to the platform directory's files: a caller acquires it,
 * reads and writes the files it changes with read_json and write_json, and the lock drops when the
 * DirLock is destroyed. read_proc_stat feeds alive, which tells whether a pid is still a running
 * process and, given a start time, still the same one.
 */
#include "platform/internal.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "platform/platform_dir.h"

extern char** environ;

namespace orvik::platform::detail {

Result<DirLock> DirLock::acquire() {
  // ensure_platform_dir makes sure the directory exists before the lock file is created inside it.
  auto dir = ensure_platform_dir();
  if (!dir.ok()) return dir.error();
  std::filesystem::path p = *dir / ".lock";
  // The lock file holds no data; O_CREAT makes it on first use, and later calls open the same
  // file.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return IoError::from_errno(errno, "cannot open lock " + quoted_form(p));
  // flock blocks until every other holder has released the lock. A signal restarts the wait; any
  // other error closes the file and fails.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err, "cannot lock " + quoted_form(p));
  }
  return DirLock(fd);
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

Result<nlohmann::json> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // When the open fails, the result is NotFound only if exists confirms the file is absent without
  // an error of its own. Otherwise the open's errno is kept, or EIO when errno is 0.
  if (!in) {
    int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec)
      return IoError(IoErrorKind::NotFound, quoted_form(path) + " does not exist", ENOENT);
    return IoError::from_errno(err ? err : EIO, "cannot read " + quoted_form(path));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // A read error during the copy sets bad() on the file stream and is reported as EIO.
  if (in.bad()) return IoError::from_errno(EIO, "cannot read " + quoted_form(path));
  std::string text = ss.str();
  try {
    // An empty file is not valid JSON, so it also comes back as InvalidData.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The byte offset only: the file may hold values that must not reach a log.
    return IoError(IoErrorKind::InvalidData,
                   quoted_form(path) + " is corrupted: not valid JSON at byte " + std::to_string(e.byte));
  }
}

Status write_json(const std::filesystem::path& path, const nlohmann::json& value) {
  // Uses a two-space indent and a trailing newline. The error from write_file_atomic keeps its
  // message after a prefix that names the file.
  std::string text = value.dump(2) + "\n";
  Status st = write_file_atomic(path, text, 0644);
  if (!st.ok()) {
    IoError e = st.error();
    e.message = "cannot write " + quoted_form(path) + ": " + e.message;
    return e;
  }
  return Ok();
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A single read of at most 1023 bytes; the last byte is reserved for the terminating NUL.
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields resume after the last ')'.
  char* rp = std::strrchr(buf, ')');
  if (!rp) return std::nullopt;
  std::istringstream fields(rp + 1);
  ProcStat st;
  std::string skip;
  // After the ')' come the state (field 3), ppid (4) and pgrp (5).
  fields >> st.state >> st.ppid >> st.pgrp;
  // Fields 6..21 (session .. itrealvalue) precede the start time (22).
  for (int i = 6; i <= 21 && fields; ++i) fields >> skip;
  fields >> st.start_time;
  // Any field that failed to parse, including one missing from a line cut short, gives nullopt.
  if (!fields) return std::nullopt;
  return st;
}

bool alive(pid_t pid, std::optional<std::uint64_t> start_time) {
  auto st = read_proc_stat(pid);
  if (!st) return false;
  // Zombies ('Z') and dead entries ('X', 'x') count as gone even while /proc still lists them.
  if (st->state == 'Z' || st->state == 'X' || st->state == 'x') return false;
  // With a start time, a pid reused by a later process fails the comparison: pid 4242 recorded
  // with start time 9000 that now shows 12000 is not alive.
  return !start_time || st->start_time == *start_time;
}

// Sizes the buffer from sysconf, or 16384 without a hint, and doubles it while getpwnam_r reports
// ERANGE. An entry with no home directory gets "/".
Result<Account> lookup_account(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) return IoError::from_errno(rc, "cannot look up account \"" + name + "\"");
  if (!found) return IoError(IoErrorKind::NotFound, "account \"" + name + "\" does not exist");
  Account a;
  a.name = name;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir ? pw.pw_dir : "/";
  // When 32 slots are too few, getgrouplist returns -1 and sets n to the count it needs; the array
  // is regrown to that count, or doubled, and the call repeated.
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

std::vector<std::string> build_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& remove_prefixes,
                                           const Account* account) {
  // Builds the inherited environment minus the `remove` names and any name starting with one of
  // `remove_prefixes`, then adds the account's HOME, USER and LOGNAME, then `set`, which overrides
  // everything. The map keeps one entry per name, in sorted order.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& name : remove) env.erase(name);
  for (const auto& prefix : remove_prefixes) {
    for (auto it = env.begin(); it != env.end();) {
      if (it->first.rfind(prefix, 0) == 0)
        it = env.erase(it);
      else
        ++it;
    }
  }
  if (account) {
    env["HOME"] = account->home;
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
                                              const std::map<std::string, std::string>& env_set) {
  std::string text = program.string();
  if (text.empty()) return IoError(IoErrorKind::InvalidInput, "no program given");
  if (text.find('/') != std::string::npos) return program;
  // The PATH to search comes from `env_set` first, then from this process's PATH, and finally from
  // the system directories.
  std::string path_var;
  if (auto it = env_set.find("PATH"); it != env_set.end()) {
    path_var = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  } else {
    path_var = "/usr/local/bin:/usr/bin:/bin";
  }
  std::istringstream dirs(path_var);
  std::string dir;
  bool saw_denied = false;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element searches the current directory.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / text;
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    } else if (errno == EACCES) {
      saw_denied = true;
    }
  }
  // EACCES when some candidate was refused for lack of permission, ENOENT otherwise.
  int err = saw_denied ? EACCES : ENOENT;
  return IoError::from_errno(err, "cannot find program \"" + text + "\" in PATH");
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
  }
  return "starting";
}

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

void child_mark_fds_cloexec() {
  // When close_range fails, FD_CLOEXEC is set on each descriptor from 3 up to the soft
  // RLIMIT_NOFILE, at most 65536.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  int limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    limit = static_cast<int>(rl.rlim_cur);
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Writes the record in a single call, retried after signals, then leaves through _exit, which runs
// no atexit handlers and flushes no stdio buffers of the parent's copied memory.
void child_fail(int report_fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t n;
  do {
    n = ::write(report_fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Collects the record across short reads; anything shorter than a full ChildFailure, including end
// of file with no bytes, gives nullopt.
std::optional<ChildFailure> read_child_failure(int fd) {
  ChildFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof f) return std::nullopt;
  return f;
}

// Moves a descriptor below 3 to a close-on-exec copy at 3 or above, closing the original either
// way, and gives -1 when the copy fails. Negative descriptors and those already at 3 or above pass
// through unchanged.
int high_fd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return nfd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Setting fd to -1 makes a second call do nothing.
  fd = -1;
}

// Formats the current time in UTC as YYYY-MM-DDThh:mm:ssZ; the 32-byte buffer easily holds its 20
// characters.
std::string now_utc_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace orvik::platform::detail
