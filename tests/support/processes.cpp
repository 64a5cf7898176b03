/*
 * Starts programs for tests, collects their ends, and inspects /proc for the processes they leave
 * below a directory. Every ChildProcess constructor ends in the private one, which builds argv,
 * environment and working directory before forking; its callers open the output descriptors, hand
 * them in and close their own copies afterwards. Each way a child ends (wait, terminate, kill,
 * destruction, move-assignment) sets pid_ to -1 once it is reaped, so one handle never reaps or
 * signals a pid twice. processes_below is the scan the kill and account checks build on.
 */
#include "support/processes.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "orvik_settings.h"
#include "support/files.h"

extern char** environ;

namespace orvik::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Shell convention: a normal exit gives its code, a signal 128 plus its number, so SIGKILL (9)
// gives 137.
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The child's environment: the test's own with `extra` set on top, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited entry is dropped when extra names the same variable (the text before the first
    // '='); extra {PATH: /x} replaces the inherited PATH entry with PATH=/x.
    if (!extra.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Opens an output file for the child (close-on-exec: the child gets it through dup2 only).
int open_output(const fs::path& path, bool append) {
  const std::string name = path.empty() ? "/dev/null" : path.string();
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
}

}  // namespace

ChildProcess::ChildProcess(const Launch& launch) {
  const int out = open_output(launch.out, launch.append);
  const int err = launch.err == launch.out ? out : open_output(launch.err, launch.append);
  *this = ChildProcess(launch, out, err);
  // Closes the parent's copies once the fork is done; the child keeps its dup2 copies. A failed
  // open (-1) was already reported by the private constructor.
  if (out >= 0) ::close(out);
  if (err >= 0 && err != out) ::close(err);
}

namespace {

// fork(), but with the pid asked for; -1 (errno EEXIST) when it is taken.
pid_t fork_with_pid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  args.set_tid_size = 1;
  // set_tid with set_tid_size 1 asks for this one pid in the current pid namespace; exit_signal
  // SIGCHLD makes the child reapable by waitpid like a forked one. Returns 0 in the child.
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

}  // namespace

ChildProcess::ChildProcess(const Launch& launch, int out_fd, int err_fd, pid_t pid) {
  // Everything is prepared before the fork: between fork and exec the child only moves descriptors and
  // changes directory (the test process may have other threads).
  std::vector<std::string> args = launch.argv, env = environment_with(launch.env);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const std::string cwd = launch.cwd.string();
  if (args.empty() || out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot start " << (args.empty() ? std::string("nothing") : args[0]);
    return;
  }
  pid_ = pid > 0 ? fork_with_pid(pid) : ::fork();
  if (pid_ < 0) {
    if (pid <= 0) ADD_FAILURE() << "fork failed for " << args[0];
    return;
  }
  if (pid_ == 0) {
    // This process ignores SIGPIPE (its HTTP servers set that), and an ignored signal stays ignored across
    // exec: the program gets the default a shell gives it, so that a write to a reader gone ends it unless it
    // handles that itself.
    ::signal(SIGPIPE, SIG_DFL);
    // dup2 clears close-on-exec on 0, 1 and 2, so only those copies survive exec while the
    // originals close.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // _exit skips atexit handlers and stdio flushes inherited from the parent; 120 and 121 tell
    // setup failure from exec failure.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(120);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
}

ChildProcess::~ChildProcess() { kill(); }

std::optional<ChildProcess> start_with_pid(pid_t id, const Launch& launch) {
  const int out = open_output(launch.out, launch.append);
  const int err = launch.err == launch.out ? out : open_output(launch.err, launch.append);
  std::optional<ChildProcess> started;
  if (ChildProcess c(launch, out, err, id); c.pid() == id) started = std::move(c);
  if (out >= 0) ::close(out);
  if (err >= 0 && err != out) ::close(err);
  return started;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = Clock::now() + limit;
  for (;;) {
    int st = 0;
    // Polls with WNOHANG every 10 ms, waitpid returning 0 while the child runs; a zero limit makes
    // end equal to now, so exactly one check happens.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return status_of(st);
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // Cleared so the destructor never signals this pid again once the child is reaped.
  pid_ = -1;
  return status_of(st);
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  if (auto status = wait(limit)) return status;
  kill();
  return std::nullopt;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

RunResult run_captured(const Launch& launch, const Capture& capture) {
  const bool together = capture.together;
  RunResult r;
  // When together, err stays {-1, -1}, so fds[1] holds -1 and both the read loop and the closing
  // loop skip it.
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (!together && ::pipe2(err, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  ChildProcess child(launch, out[1], together ? out[1] : err[1]);
  ::close(out[1]);
  if (!together) ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  int open_pipes = together ? 1 : 2;
  const auto until = Clock::now() + capture.limit;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the output of " << launch.argv.at(0) << " was still open after " << capture.limit.count()
                    << " ms";
      break;
    }
    if (::poll(fds, together ? 1 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // Pipes still open after a timeout or a poll error: SIGKILL so that child.wait below returns
  // instead of blocking.
  if (open_pipes > 0 && child.running()) ::kill(child.pid(), SIGKILL);
  std::this_thread::sleep_for(capture.reap_delay);
  r.status = child.wait();
  return r;
}

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Launch launch;
  launch.argv = argv;
  launch.env = env;
  return run_captured(launch, {.together = true});
}

pid_t ended_pid() {
  ChildProcess gone(Launch{.argv = {"/bin/true"}});
  const pid_t pid = gone.pid();
  gone.wait();
  return pid;
}

std::vector<pid_t> processes_below(const fs::path& dir) {
  std::vector<pid_t> out;
  // The trailing '/' keeps sibling directories out: with dir /tmp/a, a process at /tmp/ab/x does
  // not match.
  const std::string prefix = dir.string() + "/";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    const fs::path base = fs::path("/proc") / e->d_name;
    std::error_code ec;
    const std::string exe = fs::read_symlink(base / "exe", ec).string();
    // The executable must lie below dir, while the command line may mention it anywhere, so an
    // interpreter running a script below dir also counts.
    if ((!ec && exe.rfind(prefix, 0) == 0) || read_text(base / "cmdline").find(prefix) != std::string::npos)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

void kill_processes_below(const fs::path& dir) {
  for (int round = 0; round < 3; ++round) {
    auto pids = processes_below(dir);
    if (pids.empty()) return;
    for (pid_t p : pids) ::kill(p, round == 0 ? SIGTERM : SIGKILL);
    // Round 0 sends SIGTERM and waits up to 1 s; the next two rounds send SIGKILL and wait up to 2
    // s, each rescanning so processes started meanwhile are included.
    wait_until([&] { return processes_below(dir).empty(); }, std::chrono::seconds(round == 0 ? 1 : 2));
  }
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  // A last check after the deadline, so a condition met during the final pause still counts; with
  // a zero limit done runs exactly once.
  return done();
}

std::string account_switch_unavailable() {
  if (::getpwnam(orvik::settings::kServiceAccount) == nullptr)
    return std::string("account ") + orvik::settings::kServiceAccount + " does not exist (scripts/setup creates it)";
  if (::geteuid() != 0) return "needs root to switch accounts";
  return "";
}

uid_t service_account_uid() {
  const passwd* pw = ::getpwnam(orvik::settings::kServiceAccount);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

fs::path account_writable_dir(const fs::path& dir) {
  fs::create_directories(dir);
  const passwd* pw = ::getpwnam(orvik::settings::kServiceAccount);
  // Not root: the directory stays ours without an error; as root a failed chown throws.
  if (::geteuid() == 0 && pw != nullptr && ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::runtime_error("cannot give " + dir.string() + " to the service account");
  return dir;
}

std::vector<std::string> processes_not_as_account(const fs::path& dir, pid_t except, int& seen) {
  std::vector<std::string> wrong;
  seen = 0;
  const passwd* pw = ::getpwnam(orvik::settings::kServiceAccount);
  if (pw == nullptr) return {std::string("no account ") + orvik::settings::kServiceAccount};
  // Uid lines list real, effective, saved and filesystem ids; with a uid of 1000 the prefix is
  // 'Uid:\t1000\t1000\t', checking the first two only.
  const std::string expected = "Uid:\t" + std::to_string(pw->pw_uid) + "\t" + std::to_string(pw->pw_uid) + "\t";
  for (pid_t pid : processes_below(dir)) {
    if (pid == except) continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string st = read_text(proc / "status");
    const auto at = st.find("\nUid:\t");
    if (at == std::string::npos) continue;  // ended meanwhile
    ++seen;
    const std::string line = st.substr(at + 1, st.find('\n', at + 1) - at - 1);
    if (line.starts_with(expected)) continue;
    std::string cmdline = read_text(proc / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    wrong.push_back("pid " + std::to_string(pid) + " (" + line + "): " + cmdline);
  }
  return wrong;
}

std::vector<std::string> descriptors_reaching_others(const fs::path& dir, pid_t service) {
  std::vector<std::string> wrong;
  // Without the account this is (uid_t)-1, and then every regular file or directory counts as
  // another account's.
  const uid_t account = service_account_uid();
  // The service's own streams, whatever they are (a file, a pipe, a terminal).
  std::vector<std::pair<dev_t, ino_t>> streams;
  for (const char* fd : {"1", "2"}) {
    struct stat st {};
    // stat follows the /proc fd link, so the open file is identified by device and inode, matching
    // the same pipe or file whatever name it shows.
    if (::stat(("/proc/" + std::to_string(service) + "/fd/" + fd).c_str(), &st) == 0)
      streams.emplace_back(st.st_dev, st.st_ino);
  }
  for (pid_t pid : processes_below(dir)) {
    if (pid == service) continue;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (fs::directory_iterator it(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;  // closed meanwhile
      const bool service_stream =
          std::find(streams.begin(), streams.end(), std::make_pair(st.st_dev, st.st_ino)) != streams.end();
      // Only regular files and directories count by owner; devices, pipes and sockets count only
      // when they are the service's own streams.
      const bool others_file = (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid != account;
      if (!service_stream && !others_file) continue;
      std::string cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      wrong.push_back("pid " + std::to_string(pid) + " fd " + it->path().filename().string() + " -> " +
                      fs::read_symlink(it->path(), ec).string() + " (uid " + std::to_string(st.st_uid) +
                      (service_stream ? ", the service's own stream" : "") + "): " + cmdline);
    }
  }
  return wrong;
}

}  // namespace orvik::testing
