/*
 * Keeps installed services as JSON files in a services directory: one registration per name, a
 * run-state file while its process runs, and an output log. Changes take the directory lock and
 * pass through settle, which drops a state whose pid no longer lives with the recorded start time
 * and removes a registration marked for deletion once nothing runs. start launches the command
 * detached through a double fork. It records the pid and start time before the service may exec.
 * stop and request_stop record the request first, then signal only while the recorded process
 * still matches. The status shown is derived from the run state alone.
 */
#include "platform/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "logging/log.h"
#include "platform/child_start.h"
#include "platform/fd.h"
#include "platform/machine_env.h"
#include "platform/platform_dir.h"
#include "platform/process.h"
#include "platform/procfs.h"
#include "platform/state_files.h"

namespace orvik::platform::services {

namespace {

constexpr std::string_view kTarget = "orvik_bus::platform::services";
// service_does_not_exist recognizes a missing service by this text, so every error for a missing
// service must contain it.
constexpr const char* kDoesNotExist = " does not exist as an installed service";
constexpr const char* kEnvName = "ORVIK_SERVICE_NAME";
// launch fills this in with the service's own pid. current_service compares it with getpid, so a
// descendant that inherited the environment is not taken for the service itself.
constexpr const char* kEnvPid = "ORVIK_SERVICE_PID";
constexpr std::chrono::milliseconds kKillWait{5000};
using Clock = std::chrono::steady_clock;

std::filesystem::path services_dir() { return platform_dir() / "services"; }
// create and open accept only names that valid_name allows. Such a name holds no '/' and does not
// start with '.', so each of these paths stays inside services_dir.
std::filesystem::path registration_path(const std::string& name) { return services_dir() / (name + ".json"); }
std::filesystem::path state_path(const std::string& name) { return services_dir() / (name + ".state.json"); }
std::filesystem::path log_path(const std::string& name) { return services_dir() / (name + ".log"); }

IoError does_not_exist(const std::string& name) {
  return IoError(IoErrorKind::NotFound, "service " + quoted_text(name) + kDoesNotExist);
}
IoError bad_name(std::string_view name) {
  return IoError(IoErrorKind::InvalidInput, "invalid service name " + quoted_text(name));
}
// An error about one service: its text begins with the service's name.
IoError service_error(const std::string& name, IoError e) {
  e.message = "service " + quoted_text(name) + ": " + e.message;
  return e;
}
IoError corrupted(const std::string& name, const std::string& what) {
  return service_error(name, IoError(IoErrorKind::InvalidData, "registration " +
                                                                   quoted_form(registration_path(name)) +
                                                                   " is corrupted: " + what));
}

struct Registration {
  ServiceConfig config;
  bool delete_pending = false;
};

struct RunState {
  pid_t pid = 0;
  // Together with pid, this start time lets state_alive tell the started process from a later one
  // that reuses its pid.
  std::uint64_t start_time = 0;
  std::string phase;  // "starting" until the exec happened, then "running"
  bool stop_requested = false;
  std::vector<std::string> start_args;
  std::int64_t started_unix = 0;
};

// The names stored in registrations and shown to callers, one table each way.
constexpr std::pair<StartType, const char*> kStartTypeNames[] = {
    {StartType::Auto, "auto"}, {StartType::Demand, "demand"}, {StartType::Disabled, "disabled"}};
constexpr std::pair<ServiceState, const char*> kStateNames[] = {{ServiceState::Stopped, "Stopped"},
                                                                {ServiceState::StartPending, "StartPending"},
                                                                {ServiceState::StopPending, "StopPending"},
                                                                {ServiceState::Running, "Running"}};

template <typename E, std::size_t N>
const char* name_in(const std::pair<E, const char*> (&table)[N], E value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  // A value not listed in the table yields the first entry's name.
  return table[0].second;
}

std::optional<StartType> parse_start_type(const std::string& s) {
  for (const auto& [type, name] : kStartTypeNames)
    if (s == name) return type;
  return std::nullopt;
}

// A missing file becomes the does-not-exist error. Unreadable JSON is prefixed with "registration"
// and the service name. Other I/O errors pass through unchanged.
Result<Registration> load_registration(const std::string& name) {
  auto doc = detail::read_json(registration_path(name));
  if (!doc.ok()) {
    if (doc.error().kind == IoErrorKind::NotFound) return does_not_exist(name);
    IoError e = doc.error();
    if (e.kind != IoErrorKind::InvalidData) return e;
    e.message = "registration " + e.message;
    return service_error(name, e);
  }
  const auto& j = *doc;
  try {
    if (!j.is_object()) return corrupted(name, "not a JSON object");
    Registration r;
    r.config.display_name = j.at("display_name").get<std::string>();
    r.config.executable = j.at("executable").get<std::string>();
    r.config.arguments = j.at("arguments").get<std::vector<std::string>>();
    auto st = parse_start_type(j.at("start_type").get<std::string>());
    if (!st) return corrupted(name, "unknown start type");
    r.config.start_type = *st;
    r.config.account = j.at("account").get<std::string>();
    r.config.description = j.at("description").get<std::string>();
    // Only delete_pending may be absent. Any other missing or mistyped field throws a json
    // exception, which is reported as a corrupted registration.
    r.delete_pending = j.value("delete_pending", false);
    if (r.config.executable.empty()) return corrupted(name, "no executable");
    return r;
  } catch (const nlohmann::json::exception&) {
    return corrupted(name, "a field is missing or has the wrong type");
  }
}

Status save_registration(const std::string& name, const Registration& r) {
  // The "name" entry is written, but load_registration never reads it back.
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
    // A state file with a non-positive pid is treated like no state at all.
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
  // Removing a file that is already gone returns without an error code, so no warning is logged
  // for it.
  std::filesystem::remove(p, ec);
  if (ec) log::warn(kTarget, "cannot remove {}: {}", quoted_form(p), ec.message());
}

// The registration read under the platform directory's lock, which stays held while this lives.
struct LockedRegistration {
  detail::DirLock lock;
  Registration reg;
};

Result<LockedRegistration> lock_registration(const std::string& name) {
  // When loading fails, the lock is released as the function returns, because only the success
  // path moves it into the result.
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name);
  if (!reg.ok()) return reg.error();
  return LockedRegistration{std::move(*lock), std::move(*reg)};
}

IoError marked_for_deletion(const std::string& name) {
  return IoError(IoErrorKind::InvalidInput, "service " + quoted_text(name) + " is marked for deletion");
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
  // A recorded stop request takes precedence over the phase. With no state at all, the
  // default-constructed status is returned.
  if (s->stop_requested)
    st.state = ServiceState::StopPending;
  else if (s->phase == "starting")
    st.state = ServiceState::StartPending;
  else
    st.state = ServiceState::Running;
  return st;
}

Status validate_config(const std::string& name, const ServiceConfig& c) {
  // Only absolute paths are accepted, because the service runs with "/" as its working directory.
  if (c.executable.empty() || c.executable.is_relative())
    return service_error(name, IoError(IoErrorKind::InvalidInput,
                                       "executable " + quoted_form(c.executable) + " is not an absolute path"));
  return Ok();
}

// "${NAME}" from the machine values, in one pass: an inserted value is never expanded again.
Result<std::string> expand(const std::string& name, const std::string& arg,
                           const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  // Example "${HOME}/x" with HOME=/h gives "/h/x". If no '}' follows, or the braces hold an
  // invalid name, the characters are copied one at a time. Because i jumps past '}', text from an
  // inserted value is never rescanned.
  while (i < arg.size()) {
    if (arg.compare(i, 2, "${") == 0) {
      size_t end = arg.find('}', i + 2);
      if (end != std::string::npos) {
        std::string var = arg.substr(i + 2, end - i - 2);
        if (machine_env::valid_name(var)) {
          auto it = values.find(var);
          if (it == values.end())
            return service_error(name, IoError(IoErrorKind::NotFound,
                                               "machine value " + var + " used in its arguments is not set"));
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

// Writes the decimal pid into a reserved slot without allocating (runs between fork and exec).
void fill_pid(char* slot, size_t width, pid_t pid) {
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(pid);
  // The digits are collected least significant first and copied back in reverse. For example, 4321
  // is stored as "1234" and written out as "4321". With width 15, at most 15 digits plus the NUL
  // fit the 16 reserved bytes.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 16);
  size_t k = 0;
  while (n > 0 && k < width) slot[k++] = digits[--n];
  slot[k] = '\0';
}

// The service's output file, appended to. It belongs to the account the service runs as (`account`, else
// ourselves): a process of another account never holds a file of ours, and what it writes there is only its
// own output. Only we write in the directory, so no link or other file stands in its place.
Result<UniqueFd> open_log(const std::filesystem::path& path, const detail::Account* account) {
  const std::string context = "cannot open log " + quoted_form(path);
  // O_NOFOLLOW refuses a symlink at the path. O_NONBLOCK keeps the open from waiting if something
  // other than a regular file is there, and the fstat check below then rejects it.
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, context, 0644);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return IoError::from_errno(errno, context);
  if (!S_ISREG(st.st_mode)) return IoError(IoErrorKind::InvalidInput, context + ": not a regular file");
  const uid_t uid = account ? account->uid : ::geteuid();
  const gid_t gid = account ? account->gid : ::getegid();
  // Ownership changes only when the owner or the group differs, so the usual case needs no fchown.
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd->get(), uid, gid) != 0)
    return IoError::from_errno(errno, "cannot hand over log " + quoted_form(path));
  return fd;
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
    if (!a.ok()) return service_error(name, a.error());
    account = *a;
  }

  std::vector<std::string> env =
      detail::build_environment({{kEnvName, name}}, {kEnvPid}, {}, account ? &*account : nullptr);
  // Sixteen '0' characters reserve space for the pid. pid_slot points just past
  // "ORVIK_SERVICE_PID=". env is not resized after this, so the pointer stays valid, and the
  // service writes into its own copy after fork.
  env.push_back(std::string(kEnvPid) + "=" + std::string(16, '0'));
  char* pid_slot = env.back().data() + std::strlen(kEnvPid) + 1;
  std::vector<char*> argv = detail::exec_array(argv_s);
  std::vector<char*> envp = detail::exec_array(env);
  std::string exe = c.executable.string();

  auto log_file = log_path(name);
  auto in = open_fd("/dev/null", O_RDONLY, "cannot open /dev/null");
  if (!in.ok()) return service_error(name, in.error());
  auto log_fd = open_log(log_file, account && !account->is_current() ? &*account : nullptr);
  if (!log_fd.ok()) return service_error(name, log_fd.error());
  auto info = open_pipe();    // intermediate -> here: the service's pid
  if (!info.ok()) return service_error(name, info.error());
  auto go = open_pipe();      // here -> service: go ahead (its end of file: the starter gave up)
  if (!go.ok()) return service_error(name, go.error());
  auto report = open_pipe();  // service -> here: a start failure (end of file: it ran)
  if (!report.ok()) return service_error(name, report.error());
  // stdout and stderr both go to the log descriptor.
  const detail::ChildExec exec{report->write.get(), in->get(), log_fd->get(), log_fd->get(),
                               account && !account->is_current() ? &*account : nullptr, "/", exe.c_str(),
                               argv.data(), envp.data()};

  pid_t mid = ::fork();
  if (mid < 0) return service_error(name, IoError::from_errno(errno, "cannot fork"));
  if (mid == 0) {
    pid_t svc = ::fork();
    // When the second fork fails, the failure goes through the report pipe, which the starter
    // reads once no pid arrives.
    if (svc < 0) detail::child_fail(exec.report_fd, detail::kStageFork, errno);
    if (svc > 0) {
      // The intermediate sends the service's pid and exits at once, so the service's parent is
      // gone before it execs.
      write_all(info->write.get(), bytes_of(svc));
      ::_exit(0);
    }
    // The service process: system calls only until exec. Its copy of the go pipe's write end must go, or
    // it would never see the starter give up.
    go->write.reset();
    info->read.reset();
    info->write.reset();
    report->read.reset();
    char token = 0;
    if (!read_exact(go->read.get(), &token, 1) || token != 'g') ::_exit(1);  // the starter gave up
    if (::setsid() < 0) detail::child_fail(exec.report_fd, detail::kStageSession, errno);
    // This runs after the second fork, so getpid is the service's own pid. That pid is what the
    // environment value must match.
    fill_pid(pid_slot, 15, ::getpid());
    detail::child_exec(exec);
  }

  // The starter closes its copies of the child-side ends. Reads on info and report can then end
  // once the other processes close or exec, and the /dev/null and log descriptors are no longer
  // held here.
  info->write.reset();
  go->read.reset();
  report->write.reset();
  in->reset();
  log_fd->reset();
  pid_t svc = -1;
  bool got_pid = read_exact(info->read.get(), &svc, sizeof svc);
  // The intermediate exits right after writing, so reaping it here does not wait on the service.
  detail::reap_child(mid);
  if (!got_pid || svc <= 0) {
    auto f = detail::read_child_failure(report->read.get());
    // EAGAIN stands in when no pid came and the report pipe carried no failure.
    return service_error(name, IoError::from_errno(f ? f->err : EAGAIN, "cannot fork"));
  }
  // From here on, returning closes the go pipe, which makes the waiting process end.
  auto stat = detail::read_proc_stat(svc);
  if (!stat) return service_error(name, IoError(IoErrorKind::Other, "started process vanished"));
  RunState rs;
  rs.pid = svc;
  rs.start_time = stat->start_time;
  rs.phase = "starting";
  rs.start_args = start_args;
  rs.started_unix = static_cast<std::int64_t>(std::time(nullptr));
  // The state is saved before the go-ahead. If saving fails, returning closes the go pipe, and the
  // service exits without ever exec'ing.
  ORVIK_TRY(save_state(name, rs));
  char token = 'g';
  bool sent = write_all(go->write.get(), bytes_of(token)) == 0;
  go->write.reset();
  // This read ends at end of file when the service's close-on-exec report end closes at a
  // successful exec. In that case it yields no failure.
  auto failure = sent ? detail::read_child_failure(report->read.get()) : std::nullopt;
  if (!sent || failure) {
    // A start that failed leaves no run state behind.
    remove_file(state_path(name));
    std::string context = failure ? detail::failure_context(*failure, "", exe) : std::string("starting");
    return service_error(name, IoError::from_errno(failure ? failure->err : EPIPE, "cannot start: " + context));
  }
  rs.phase = "running";
  ORVIK_TRY(save_state(name, rs));
  log::trace(kTarget, "service {} started as pid {}", quoted_text(name), svc);
  return Ok();
}

}  // namespace

const char* state_name(ServiceState state) { return name_in(kStateNames, state); }

const char* start_type_name(StartType type) { return name_in(kStartTypeNames, type); }

bool valid_name(std::string_view name) {
  // Names are 1 to 200 characters of letters, digits, '.', '_' and '-', with no leading '.'. This
  // excludes '/', "." and "..", which keeps every file path inside the services directory.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool service_does_not_exist(const IoError& error) {
  // Both the kind and the message text must match, so other NotFound errors (for example, a
  // missing machine value) are not mistaken for a missing service.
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
    // When nothing runs, settle removes a registration marked for deletion. The reload below then
    // decides whether the name is free.
    settle(name, &*existing);
    // A marked registration that survived settle still has a running process, so the name stays
    // taken. One that settle removed falls through, and a fresh registration is created.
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
  // The lock is taken only for a pending deletion. If settle removes the registration, the reload
  // returns the does-not-exist error.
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
  auto locked = lock_registration(name_);
  if (!locked.ok()) return locked.error();
  Registration& reg = locked->reg;
  if (reg.delete_pending) return marked_for_deletion(name_);
  // The description survives a config change; only set_description alters it.
  std::string description = reg.config.description;
  reg.config = config;
  reg.config.description = description;
  return save_registration(name_, reg);
}

Status Service::set_description(std::string_view description) {
  auto locked = lock_registration(name_);
  if (!locked.ok()) return locked.error();
  // Unlike change_config and start, this also works on a service marked for deletion.
  locked->reg.config.description = std::string(description);
  return save_registration(name_, locked->reg);
}

Status Service::start(const std::vector<std::string>& args) {
  auto locked = lock_registration(name_);
  if (!locked.ok()) return locked.error();
  const Registration& reg = locked->reg;
  if (reg.delete_pending) return marked_for_deletion(name_);
  if (reg.config.start_type == StartType::Disabled)
    return IoError(IoErrorKind::InvalidInput, "service " + quoted_text(name_) + " is disabled");
  // settle returns a state only when the recorded process is still alive. A stale state is cleared
  // here, so a dead service can start again.
  if (settle(name_, &reg))
    return IoError(IoErrorKind::AlreadyExists, "service " + quoted_text(name_) + " is already running");
  return launch(name_, reg, args);
}

namespace {

// Records the stop request and sends SIGTERM; the run state of the process that was signalled.
Result<RunState> signal_stop(const std::string& name) {
  RunState s;
  {
    auto locked = lock_registration(name);
    if (!locked.ok()) return locked.error();
    auto live = settle(name, &locked->reg);
    if (!live) return IoError(IoErrorKind::Other, "service " + quoted_text(name) + " is not running");
    s = *live;
    // A repeated request does not rewrite the state file.
    if (!s.stop_requested) {
      s.stop_requested = true;
      ORVIK_TRY(save_state(name, s));
    }
  }
  // Signals go to the recorded pid only while it is still the process we started.
  (void)process::signal_verified(s.pid, SIGTERM, [&](pid_t) { return state_alive(s); });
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
  // The state is polled every 20 ms. With a grace of 3000 ms, SIGTERM gets up to about 3 s, then
  // SIGKILL gets up to kKillWait (5 s) more.
  auto until = Clock::now() + grace;
  while (state_alive(s) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (state_alive(s)) {
    log::warn(kTarget, "service {} (pid {}) did not stop within {}ms; killing it", quoted_text(name_), s.pid,
              grace.count());
    (void)process::signal_verified(s.pid, SIGKILL, [&](pid_t) { return state_alive(s); });
    auto kill_until = Clock::now() + kKillWait;
    while (state_alive(s) && Clock::now() < kill_until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool still = state_alive(s);
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto reg = load_registration(name_);
  // When the registration cannot be loaded, settle gets nullptr and only clears a stale state.
  settle(name_, reg.ok() ? &*reg : nullptr);
  if (still)
    return IoError(IoErrorKind::TimedOut, "service " + quoted_text(name_) + " (pid " + std::to_string(s.pid) +
                                              ") is still running after SIGKILL");
  log::trace(kTarget, "service {} stopped", quoted_text(name_));
  return Ok();
}

Result<bool> Service::await_stopped(int checks, std::chrono::milliseconds pause) const {
  // The wait comes before each check, so checks of zero or less returns false without checking at
  // all.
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
  // A live process is reported without taking the lock. Only when nothing runs does the lock get
  // taken, to settle state and deletion.
  if (s && state_alive(*s)) return status_of(s);
  // Nothing runs: tidy up under the lock (stale state, pending deletion).
  auto locked = lock_registration(name_);
  if (!locked.ok()) return locked.error();
  return status_of(settle(name_, &locked->reg));
}

Status Service::mark_for_delete() {
  auto locked = lock_registration(name_);
  if (!locked.ok()) return locked.error();
  Registration& reg = locked->reg;
  if (!reg.delete_pending) {
    reg.delete_pending = true;
    ORVIK_TRY(save_registration(name_, reg));
  }
  // If nothing runs, the registration is removed right away. Otherwise the removal happens at a
  // later settle once the process has ended.
  settle(name_, &reg);
  return Ok();
}

Status Service::delete_service(std::chrono::milliseconds grace) {
  ORVIK_TRY(mark_for_delete());
  auto st = query_status();
  if (!st.ok()) {
    // The service is gone because mark_for_delete already removed it, so deletion is complete.
    if (service_does_not_exist(st.error())) return Ok();
    return st.error();
  }
  if (st->state != ServiceState::Stopped) {
    Status s = stop(grace);
    // A failed stop counts only while the registration still exists. If settle removed it,
    // deletion succeeded.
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
  // The whole value must parse and equal our own pid. Partial numbers and inherited values from
  // another process are both rejected.
  if (end == pid || *end != '\0' || v != static_cast<long>(::getpid())) return std::nullopt;
  return std::string(name);
}

}  // namespace orvik::platform::services
