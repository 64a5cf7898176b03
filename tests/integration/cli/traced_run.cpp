/*
 * Runs a program under ptrace so a test can halt it just before a chosen file-system call and then
 * kill it or let it go on. The constructor forks a child that asks to be traced and execs, then
 * waits for the stop at exec. stop_before resumes it one system call at a time with
 * PTRACE_SYSCALL. At each entry stop it looks the call number up in kShapes, reads the path
 * arguments out of /proc/<pid>/mem, and asks the caller's predicate. status_ is the shared state:
 * once it is set the child has been reaped, and kill, finish, stop_before and the destructor do
 * nothing more.
 */
#include "traced_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace orvik::testing {

namespace {

#if defined(__x86_64__)
// The calls of interest and which of their arguments are paths.
struct CallShape {
  long nr;
  const char* name;
  // Indices into the system call's arguments. The *at forms shift by one because a directory
  // descriptor comes first. symlink lists only the link's own path, not its target.
  std::vector<int> path_args;
};
// The array length must equal the number of entries. rmdir is reported under "unlink".
const std::array<CallShape, 15> kShapes{{
    {SYS_open, "open", {0}},
    {SYS_openat, "open", {1}},
    {SYS_creat, "open", {0}},
    {SYS_rename, "rename", {0, 1}},
    {SYS_renameat, "rename", {1, 3}},
    {SYS_renameat2, "rename", {1, 3}},
    {SYS_link, "link", {0, 1}},
    {SYS_linkat, "link", {1, 3}},
    {SYS_mkdir, "mkdir", {0}},
    {SYS_mkdirat, "mkdir", {1}},
    {SYS_symlink, "symlink", {1}},
    {SYS_symlinkat, "symlink", {2}},
    {SYS_unlink, "unlink", {0}},
    {SYS_unlinkat, "unlink", {1}},
    {SYS_rmdir, "unlink", {0}},
}};
#endif

// A NUL-ended string of the traced process.
std::string read_string(pid_t pid, std::uint64_t address) {
  std::string out;
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  // An empty string comes back when the memory file cannot be opened. A failed or empty read keeps
  // what was gathered so far.
  if (fd < 0) return out;
  char buf[256];
  // Each read starts at address + out.size(), so a string can span several chunks. For example, a
  // 300-byte path takes one 256-byte read without a NUL and a second read that finds the NUL at
  // offset 44. The length is capped at 8192.
  while (out.size() < 8192) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t end = chunk.find('\0');
    out.append(chunk.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  ::close(fd);
  return out;
}

// For example, an exit status of 3 gives 3, and death by SIGKILL (9) gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

bool TracedRun::supported() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

TracedRun::TracedRun(const std::vector<std::string>& argv, const std::string& output, const std::string& cwd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Setup failures exit with 120 or 122 and a failed exec with 121, so finish can tell them
    // apart.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(120);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(122);
    ::execv(args[0], args.data());
    ::_exit(121);
  }
  if (pid_ < 0) return;
  // Stopped at its exec; from here on it dies with this process.
  int status = 0;
  // After PTRACE_TRACEME, a successful execv stops the child with SIGTRAP. If it exited instead,
  // its code is recorded and the run counts as ended.
  if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
    status_ = exit_code(status);
    return;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
}

TracedRun::~TracedRun() {
  // A run that was killed or finished already has status_ and is left alone.
  if (pid_ > 0 && !status_) kill();
}

bool TracedRun::stop_before(const std::function<bool(const PathCall&)>& match, int nth) {
#if defined(__x86_64__)
  int seen = 0;
  int pending_signal = 0;
  while (!status_) {
    // A signal that stopped the child is handed back on the next resume, so the program still
    // receives it.
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pending_signal) != 0) return false;
    pending_signal = 0;
    int status = 0;
    if (::waitpid(pid_, &status, __WALL) != pid_) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      status_ = exit_code(status);
      return false;
    }
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A plain SIGTRAP is swallowed rather than delivered.
      pending_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    // Only entry stops count, so a match leaves the call not yet made.
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    for (const CallShape& shape : kShapes) {
      if (static_cast<long>(info.entry.nr) != shape.nr) continue;
      PathCall call{shape.name, {}};
      for (int arg : shape.path_args) call.paths.push_back(read_string(pid_, info.entry.args[arg]));
      // seen counts matches across all shapes. With nth = 2, the first accepted call runs and the
      // second is held.
      if (match(call) && ++seen == nth) return true;
    }
  }
#endif
  return false;
}

void TracedRun::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Intermediate stops are waited past until the child has exited or been killed.
  while (::waitpid(pid_, &status, __WALL) == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  status_ = exit_code(status);
}

int TracedRun::finish() {
  if (status_) return *status_;
  ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  int status = 0;
  while (::waitpid(pid_, &status, __WALL) == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  status_ = exit_code(status);
  return *status_;
}

}  // namespace orvik::testing
