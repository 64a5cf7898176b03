#include "platform/services.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "platform/internal.h"
#include "platform/machine_env.h"
#include "platform/platform_dir.h"
#include "platform/process.h"

namespace orvik::platform::services {

namespace {

constexpr std::string_view kTarget = "orvik_bus::platform::services";
constexpr const char* kDoesNotExist = " does not exist as an installed service";
constexpr const char* kEnvName = "ORVIK_SERVICE_NAME";
constexpr const char* kEnvPid = "ORVIK_SERVICE_PID";
constexpr std::chrono::milliseconds kKillWait{5000};
using Clock = std::chrono::steady_clock;

std::filesystem::path services_dir() { return platform_dir() / "services"; }
std::filesystem::path registration_path(const std::string& name) { return services_dir() / (name + ".json"); }
std::filesystem::path state_path(const std::string& name) { return services_dir() / (name + ".state.json"); }
std::filesystem::path log_path(const std::string& name) { return services_dir() / (name + ".log"); }

IoError does_not_exist(const std::string& name) {
  return IoError(IoErrorKind::NotFound, "service " + quoted_text(name) + kDoesNotExist);
}
IoError bad_name(std::string_view name) {
  return IoError(IoErrorKind::InvalidInput, "invalid service name " + quoted_text(name));
}
IoError corrupted(const std::string& name, const std::string& what) {
  return IoError(IoErrorKind::InvalidData,
                 "service " + quoted_text(name) + ": registration " + quoted_form(registration_path(name)) +
                     " is corrupted: " + what);
}

struct Registration {
  ServiceConfig config;
  bool delete_pending = false;
};

struct RunState {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::string phase;  // "starting" until the exec happened, then "running"
  bool stop_requested = false;
  std::vector<std::string> start_args;
  std::int64_t started_unix = 0;
};

Result<StartType> parse_start_type(const std::string& s) {
  if (s == "auto") return StartType::Auto;
  if (s == "demand") return StartType::Demand;
  if (s == "disabled") return StartType::Disabled;
  return IoError(IoErrorKind::InvalidData, "unknown start type");
}

Result<Registration> load_registration(const std::string& name) {
  auto doc = detail::read_json(registration_path(name));
  if (!doc.ok()) {
    if (doc.error().kind == IoErrorKind::NotFound) return does_not_exist(name);
    IoError e = doc.error();
    if (e.kind == IoErrorKind::InvalidData) e.message = "service " + quoted_text(name) + ": registration " + e.message;
    return e;
  }
  const auto& j = *doc;
  try {
    if (!j.is_object()) return corrupted(name, "not a JSON object");
    Registration r;
    r.config.display_name = j.at("display_name").get<std::string>();
    r.config.executable = j.at("executable").get<std::string>();
    r.config.arguments = j.at("arguments").get<std::vector<std::string>>();
    auto st = parse_start_type(j.at("start_type").get<std::string>());
    if (!st.ok()) return corrupted(name, "unknown start type");
    r.config.start_type = *st;
    r.config.account = j.at("account").get<std::string>();
    r.config.description = j.at("description").get<std::string>();
    r.delete_pending = j.value("delete_pending", false);
    if (r.config.executable.empty()) return corrupted(name, "no executable");
    return r;
  } catch (const nlohmann::json::exception&) {
    return corrupted(name, "a field is missing or has the wrong type");
  }
}

Status save_registration(const std::string& name, const Registration& r) {
  nlohmann::json j = {{"name", name},
                      {"display_name", r.config.display_name},
                      {"executable", r.config.executable.string()},
                      {"arguments", r.config.arguments},
                      {"start_type", start_type_name(r.config.start_type)},
                      {"account", r.config.account},
                      {"description", r.config.description},
                      {"delete_pending", r.delete_pending}};
  return detail::write_json(registration_path(name), j);
}

// A missing or unreadable state means "not started"; the pid check decides the rest.
std::optional<RunState> load_state(const std::string& name) {
  auto doc = detail::read_json(state_path(name));
  if (!doc.ok()) {
    if (doc.error().kind != IoErrorKind::NotFound)
      log::warn(kTarget, "service {}: ignoring run state: {}", quoted_text(name), doc.error().text());
    return std::nullopt;
  }
  try {
    RunState s;
    s.pid = doc->at("pid").get<pid_t>();
    s.start_time = doc->at("start_time").get<std::uint64_t>();
    s.phase = doc->at("phase").get<std::string>();
    s.stop_requested = doc->value("stop_requested", false);
    s.start_args = doc->value("start_args", std::vector<std::string>{});
    s.started_unix = doc->value("started_unix", std::int64_t{0});
    if (s.pid <= 0) return std::nullopt;
    return s;
  } catch (const nlohmann::json::exception&) {
    log::warn(kTarget, "service {}: ignoring malformed run state", quoted_text(name));
    return std::nullopt;
  }
}

Status save_state(const std::string& name, const RunState& s) {
  nlohmann::json j = {{"pid", s.pid},
                      {"start_time", s.start_time},
                      {"phase", s.phase},
                      {"stop_requested", s.stop_requested},
                      {"start_args", s.start_args},
                      {"started_unix", s.started_unix}};
  return detail::write_json(state_path(name), j);
}

void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec) log::warn(kTarget, "cannot remove {}: {}", quoted_form(p), ec.message());
}

bool state_alive(const RunState& s) { return detail::alive(s.pid, s.start_time); }

// With the lock held: the live state, clearing a stale one and removing a stopped registration that was
// marked for deletion. Returns the state when the process still runs.
std::optional<RunState> settle(const std::string& name, const Registration* reg) {
  auto s = load_state(name);
  if (s && !state_alive(*s)) {
    remove_file(state_path(name));
    s.reset();
  }
  if (!s && reg && reg->delete_pending) {
    remove_file(registration_path(name));
    log::trace(kTarget, "service {} deleted", quoted_text(name));
  }
  return s;
}

ServiceStatus status_of(const std::optional<RunState>& s) {
  ServiceStatus st;
  if (!s) return st;
  st.pid = s->pid;
  if (s->stop_requested)
    st.state = ServiceState::StopPending;
  else if (s->phase == "starting")
    st.state = ServiceState::StartPending;
  else
    st.state = ServiceState::Running;
  return st;
}

Status validate_config(const std::string& name, const ServiceConfig& c) {
  if (c.executable.empty() || c.executable.is_relative())
    return IoError(IoErrorKind::InvalidInput, "service " + quoted_text(name) + ": executable " +
                                                  quoted_form(c.executable) + " is not an absolute path");
  return Ok();
}

// "${NAME}" from the machine values, in one pass: an inserted value is never expanded again.
Result<std::string> expand(const std::string& name, const std::string& arg,
                           const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < arg.size()) {
    if (arg.compare(i, 2, "${") == 0) {
      size_t end = arg.find('}', i + 2);
      if (end != std::string::npos) {
        std::string var = arg.substr(i + 2, end - i - 2);
        if (machine_env::valid_name(var)) {
          auto it = values.find(var);
          if (it == values.end())
            return IoError(IoErrorKind::NotFound, "service " + quoted_text(name) + ": machine value " + var +
                                                      " used in its arguments is not set");
          out += it->second;
          i = end + 1;
          continue;
        }
      }
    }
    out += arg[i++];
  }
  return out;
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the decimal pid into a reserved slot without allocating (runs between fork and exec).
void fill_pid(char* slot, size_t width, pid_t pid) {
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(pid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 16);
  size_t k = 0;
  while (n > 0 && k < width) slot[k++] = digits[--n];
  slot[k] = '\0';
}

// Launches the command line detached: fork an intermediate child that forks the service and exits at
// once (reaped here), so the service is reparented and outlives us. The service waits for a go-ahead
// until its pid and start time are recorded, then reports an exec failure through a close-on-exec pipe.
Status launch(const std::string& name, const Registration& reg, const std::vector<std::string>& start_args) {
  const ServiceConfig& c = reg.config;
  auto values = machine_env::all();
  if (!values.ok()) return values.error();
  std::vector<std::string> argv_s{c.executable.string()};
  for (const auto& a : c.arguments) {
    auto e = expand(name, a, *values);
    if (!e.ok()) return e.error();
    argv_s.push_back(std::move(*e));
  }
  std::optional<detail::Account> account;
  if (!c.account.empty()) {
    auto a = detail::lookup_account(c.account);
    if (!a.ok()) {
      IoError e = a.error();
      e.message = "service " + quoted_text(name) + ": " + e.message;
      return e;
    }
    account = *a;
  }
  bool switch_user = account && account->uid != ::geteuid();

  std::vector<std::string> env =
      detail::build_environment({{kEnvName, name}}, {kEnvPid}, {}, account ? &*account : nullptr);
  env.push_back(std::string(kEnvPid) + "=" + std::string(16, '0'));
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* pid_slot = env.back().data() + std::strlen(kEnvPid) + 1;
  std::string exe = c.executable.string();

  auto log_file = log_path(name);
  int fds[8];
  std::fill(std::begin(fds), std::end(fds), -1);
  int& in_fd = fds[0];
  int& log_fd = fds[1];
  int* info = &fds[2];    // intermediate -> here: the service's pid
  int* go = &fds[4];      // here -> service: go ahead
  int* report = &fds[6];  // service -> here: exec failure (EOF means it ran)
  auto cleanup = [&] {
    for (int& fd : fds) detail::close_fd(fd);
  };
  auto fail_here = [&](int err, const std::string& what) -> IoError {
    cleanup();
    return IoError::from_errno(err, "service " + quoted_text(name) + ": " + what);
  };
  in_fd = detail::high_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in_fd < 0) return fail_here(errno, "cannot open /dev/null");
  log_fd = detail::high_fd(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log_fd < 0) return fail_here(errno, "cannot open log " + quoted_form(log_file));
  for (int* p : {info, go, report}) {
    if (::pipe2(p, O_CLOEXEC) != 0) return fail_here(errno, "cannot create pipe");
    p[0] = detail::high_fd(p[0]);
    p[1] = detail::high_fd(p[1]);
  }

  pid_t mid = ::fork();
  if (mid < 0) return fail_here(errno, "cannot fork");
  if (mid == 0) {
    pid_t svc = ::fork();
    if (svc < 0) detail::child_fail(report[1], detail::kStageFork, errno);
    if (svc > 0) {
      write_all(info[1], &svc, sizeof svc);
      ::_exit(0);
    }
    // The service process: system calls only until exec. Its copy of the go pipe's write end must go, or
    // it would never see the starter give up.
    ::close(go[1]);
    ::close(info[0]);
    ::close(info[1]);
    ::close(report[0]);
    char token = 0;
    if (!read_all(go[0], &token, 1) || token != 'g') ::_exit(1);  // the starter gave up
    if (::setsid() < 0) detail::child_fail(report[1], detail::kStageSession, errno);
    detail::child_reset_signals();
    if (::dup2(in_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)
      detail::child_fail(report[1], detail::kStageStdio, errno);
    detail::child_mark_fds_cloexec();
    fill_pid(pid_slot, 15, ::getpid());
    if (switch_user) {
      if (::setgroups(account->groups.size(), account->groups.data()) != 0)
        detail::child_fail(report[1], detail::kStageGroups, errno);
      if (::setgid(account->gid) != 0) detail::child_fail(report[1], detail::kStageGid, errno);
      if (::setuid(account->uid) != 0) detail::child_fail(report[1], detail::kStageUid, errno);
    }
    if (::chdir("/") != 0) detail::child_fail(report[1], detail::kStageChdir, errno);
    ::execve(exe.c_str(), argv.data(), envp.data());
    detail::child_fail(report[1], detail::kStageExec, errno);
  }

  detail::close_fd(info[1]);
  detail::close_fd(go[0]);
  detail::close_fd(report[1]);
  detail::close_fd(in_fd);
  detail::close_fd(log_fd);
  pid_t svc = -1;
  bool got_pid = read_all(info[0], &svc, sizeof svc);
  int st;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!got_pid || svc <= 0) {
    auto f = detail::read_child_failure(report[0]);
    cleanup();
    return IoError::from_errno(f ? f->err : EAGAIN, "service " + quoted_text(name) + ": cannot fork");
  }
  auto stat = detail::read_proc_stat(svc);
  if (!stat) {
    cleanup();  // closing the go pipe makes the waiting process end
    return IoError(IoErrorKind::Other, "service " + quoted_text(name) + ": started process vanished");
  }
  RunState rs;
  rs.pid = svc;
  rs.start_time = stat->start_time;
  rs.phase = "starting";
  rs.start_args = start_args;
  rs.started_unix = static_cast<std::int64_t>(std::time(nullptr));
  if (Status s = save_state(name, rs); !s.ok()) {
    cleanup();
    return s.error();
  }
  char token = 'g';
  bool sent = write_all(go[1], &token, 1);
  detail::close_fd(go[1]);
  auto failure = sent ? detail::read_child_failure(report[0]) : std::nullopt;
  cleanup();
  if (!sent || failure) {
    remove_file(state_path(name));
    std::string context = failure ? detail::stage_text(failure->stage) : std::string("starting");
    if (failure && failure->stage == detail::kStageExec) context += " " + quoted_form(exe);
    return IoError::from_errno(failure ? failure->err : EPIPE,
                               "service " + quoted_text(name) + ": cannot start: " + context);
  }
  rs.phase = "running";
  ORVIK_TRY(save_state(name, rs));
  log::trace(kTarget, "service {} started as pid {}", quoted_text(name), svc);
  return Ok();
}

}  // namespace

const char* state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
  }
  return "Stopped";
}

const char* start_type_name(StartType type) {
  switch (type) {
    case StartType::Auto: return "auto";
    case StartType::Demand: return "demand";
    case StartType::Disabled: return "disabled";
  }
  return "auto";
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool service_does_not_exist(const IoError& error) {
  return error.kind == IoErrorKind::NotFound && error.message.find(kDoesNotExist) != std::string::npos;
}

Result<Service> create(std::string_view name_in, const ServiceConfig& config) {
  if (!valid_name(name_in)) return bad_name(name_in);
  std::string name(name_in);
  ORVIK_TRY(validate_config(name, config));
  auto dir = ensure_platform_dir("services");
  if (!dir.ok()) return dir.error();
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto existing = load_registration(name);
  if (existing.ok()) {
    settle(name, &*existing);
    if (existing->delete_pending && load_registration(name).ok())
      return IoError(IoErrorKind::AlreadyExists, "service " + quoted_text(name) + " is marked for deletion");
    if (!existing->delete_pending)
      return IoError(IoErrorKind::AlreadyExists, "service " + quoted_text(name) + " already exists");
  } else if (!service_does_not_exist(existing.error())) {
    return existing.error();
  }
  Registration r;
  r.config = config;
  ORVIK_TRY(save_registration(name, r));
  log::trace(kTarget, "service {} created", quoted_text(name));
  return Service(name);
}

Result<Service> open(std::string_view name_in) {
  if (!valid_name(name_in)) return bad_name(name_in);
  std::string name(name_in);
  auto reg = load_registration(name);
  if (!reg.ok()) return reg.error();
  if (reg->delete_pending) {
    auto lock = detail::DirLock::acquire();
    if (!lock.ok()) return lock.error();
    settle(name, &*reg);
    auto again = load_registration(name);
    if (!again.ok()) return again.error();
  }
  return Service(name);
}

Result<ServiceConfig> Service::config() const {
  auto reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  return reg->config;
}

Status Service::change_config(const ServiceConfig& config) {
  ORVIK_TRY(validate_config(name_, config));
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  if (reg->delete_pending)
    return IoError(IoErrorKind::InvalidInput, "service " + quoted_text(name_) + " is marked for deletion");
  std::string description = reg->config.description;
  reg->config = config;
  reg->config.description = description;
  return save_registration(name_, *reg);
}

Status Service::set_description(std::string_view description) {
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  reg->config.description = std::string(description);
  return save_registration(name_, *reg);
}

Status Service::start(const std::vector<std::string>& args) {
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  if (reg->delete_pending)
    return IoError(IoErrorKind::InvalidInput, "service " + quoted_text(name_) + " is marked for deletion");
  if (reg->config.start_type == StartType::Disabled)
    return IoError(IoErrorKind::InvalidInput, "service " + quoted_text(name_) + " is disabled");
  if (settle(name_, &*reg))
    return IoError(IoErrorKind::AlreadyExists, "service " + quoted_text(name_) + " is already running");
  return launch(name_, *reg, args);
}

namespace {

// Records the stop request and sends SIGTERM; the run state of the process that was signalled.
Result<RunState> signal_stop(const std::string& name) {
  RunState s;
  {
    auto lock = detail::DirLock::acquire();
    if (!lock.ok()) return lock.error();
    auto reg = load_registration(name);
    if (!reg.ok()) return reg.error();
    auto live = settle(name, &*reg);
    if (!live) return IoError(IoErrorKind::Other, "service " + quoted_text(name) + " is not running");
    s = *live;
    if (!s.stop_requested) {
      s.stop_requested = true;
      ORVIK_TRY(save_state(name, s));
    }
  }
  // Signals go to the recorded pid only while it is still the process we started.
  if (state_alive(s)) ::kill(s.pid, SIGTERM);
  return s;
}

}  // namespace

Status Service::request_stop() {
  auto signalled = signal_stop(name_);
  if (!signalled.ok()) return signalled.error();
  return Ok();
}

Status Service::stop(std::chrono::milliseconds grace) {
  auto signalled = signal_stop(name_);
  if (!signalled.ok()) return signalled.error();
  const RunState& s = *signalled;
  auto until = Clock::now() + grace;
  while (state_alive(s) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (state_alive(s)) {
    log::warn(kTarget, "service {} (pid {}) did not stop within {}ms; killing it", quoted_text(name_), s.pid,
              grace.count());
    ::kill(s.pid, SIGKILL);
    auto kill_until = Clock::now() + kKillWait;
    while (state_alive(s) && Clock::now() < kill_until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool still = state_alive(s);
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name_);
  settle(name_, reg.ok() ? &*reg : nullptr);
  if (still)
    return IoError(IoErrorKind::TimedOut, "service " + quoted_text(name_) + " (pid " + std::to_string(s.pid) +
                                              ") is still running after SIGKILL");
  log::trace(kTarget, "service {} stopped", quoted_text(name_));
  return Ok();
}

Result<bool> Service::await_stopped(int checks, std::chrono::milliseconds pause) const {
  for (int i = 0; i < checks; ++i) {
    std::this_thread::sleep_for(pause);
    auto st = query_status();
    if (!st.ok()) return st.error();
    if (st->state == ServiceState::Stopped) return true;
  }
  return false;
}

Result<ServiceStatus> Service::query_status() const {
  auto reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  auto s = load_state(name_);
  if (s && state_alive(*s)) return status_of(s);
  // Nothing runs: tidy up under the lock (stale state, pending deletion).
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  return status_of(settle(name_, &*reg));
}

Status Service::mark_for_delete() {
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name_);
  if (!reg.ok()) return reg.error();
  if (!reg->delete_pending) {
    reg->delete_pending = true;
    ORVIK_TRY(save_registration(name_, *reg));
  }
  settle(name_, &*reg);
  return Ok();
}

Status Service::delete_service(std::chrono::milliseconds grace) {
  ORVIK_TRY(mark_for_delete());
  auto st = query_status();
  if (!st.ok()) {
    if (service_does_not_exist(st.error())) return Ok();
    return st.error();
  }
  if (st->state != ServiceState::Stopped) {
    Status s = stop(grace);
    if (!s.ok() && load_registration(name_).ok()) return s;
  }
  return Ok();
}

std::optional<std::string> current_service() {
  const char* name = std::getenv(kEnvName);
  const char* pid = std::getenv(kEnvPid);
  if (!name || !*name || !pid) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(pid, &end, 10);
  if (end == pid || *end != '\0' || v != static_cast<long>(::getpid())) return std::nullopt;
  return std::string(name);
}

}  // namespace orvik::platform::services
