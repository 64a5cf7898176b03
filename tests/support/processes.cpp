#include "support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"

extern char** environ;

namespace orvik::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The child's environment: the test's own with `extra` set on top, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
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

}  // namespace

ChildProcess::ChildProcess(const Launch& launch) {
  // Everything is prepared before the fork: between fork and exec the child only opens, moves descriptors
  // and changes directory (the test process may have other threads).
  std::vector<std::string> args = launch.argv, env = environment_with(launch.env);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (launch.append ? O_APPEND : O_TRUNC);
  const std::string out = launch.out.empty() ? "/dev/null" : launch.out.string();
  const std::string err = launch.err.empty() ? "/dev/null" : launch.err.string();
  const bool together = out == err;
  const std::string cwd = launch.cwd.string();
  if (args.empty()) {
    ADD_FAILURE() << "no program to start";
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed for " << args[0];
    return;
  }
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int o = ::open(out.c_str(), flags, 0644);
    int e = together ? o : ::open(err.c_str(), flags, 0644);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(120);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
}

ChildProcess::~ChildProcess() { kill(); }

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

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/orvik-test-run.XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  ::close(fd);
  Launch launch{argv, env, {}, tmpl, tmpl};
  ChildProcess child(launch);
  RunResult result{child.wait(), read_text(tmpl)};
  ::unlink(tmpl);
  return result;
}

std::vector<pid_t> processes_below(const fs::path& dir) {
  std::vector<pid_t> out;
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
    wait_until([&] { return processes_below(dir).empty(); }, std::chrono::seconds(round == 0 ? 1 : 2));
  }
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
  return done();
}

}  // namespace orvik::testing
