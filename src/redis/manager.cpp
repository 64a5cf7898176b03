#include "redis/manager.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/firewall.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "common/text.h"
#include "redis/text.h"
#include "utils/file_system.h"

namespace orvik::redis {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// A failing existence test counts as missing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string diag(const IoError& e) { return e.debug(); }

bool port_in_range(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

RedisInstance::RedisInstance(const fs::path& root, RedisOptions opts, SupportedOsType kind)
    : base_dir(root),
      assets_dir(root / "assets" / "redis"),
      runtime_dir(root / "runtime" / "redis"),
      os(kind),
      options(opts) {
  log::trace(kTarget, "redis: manager: new redis instance created.");
}

RedisConfig RedisInstance::default_redis_config() {
  RedisConfig c;
  c.version = "8.10.2";
  c.host = "127.0.0.1";
  c.port = 6379;
  c.password = "";
  return c;
}

RedisConfig RedisInstance::resolved_config(const std::optional<RedisConfig>& section) const {
  if (section) return *section;
  if (config) return *config;
  return default_redis_config();
}

int RedisInstance::effective_port() const { return config ? config->port : 6379; }

std::string RedisInstance::conf_path_string(const fs::path& path) {
  std::error_code ec;
  fs::path normal = fs::absolute(path, ec);
  normal = ec ? path : normal.lexically_normal();
  std::string text = text::lossy_text(strip_windows_unc(normal).string());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::optional<fs::path> RedisInstance::windows_server_path() const {
  return find_asset_file(assets_dir, platform::paths::exe_name("redis-server"));
}

void RedisInstance::update_configuration(const RedisConfig& section) { config = section; }

ComponentState RedisInstance::check_status() {
  std::optional<fs::path> server =
      os == SupportedOsType::Windows ? windows_server_path() : std::optional<fs::path>(linux_server_path());
  if (!server || !present(*server)) {
    log::error(kTarget, "redis: manager: check_status: redis-server not found.");
    state = ComponentState::Uninitialized;
    return state;
  }
  Status st = self_test();
  if (st.ok()) {
    state = ComponentState::Running;
  } else {
    log::trace(kTarget, "redis: manager: check_status: redis is not reachable {}", diag(st.error()));
    state = ComponentState::Stopped;
  }
  return state;
}

Status RedisInstance::self_test() {
  RedisConfig c = resolved_config(std::nullopt);
  std::string host = c.host == "0.0.0.0" ? "127.0.0.1" : c.host;
  proc::SpawnOptions o;
  if (os == SupportedOsType::Windows) {
    auto cli = find_asset_file(assets_dir, platform::paths::exe_name("redis-cli"));
    if (!cli) return IoError(IoErrorKind::NotFound, "redis: manager: self_test: redis-cli.exe not found");
    o.program = *cli;
  } else {
    o.program = assets_dir / "usr/local" / "bin/redis-cli";
    o.env_set["LD_LIBRARY_PATH"] = (assets_dir / "usr/local" / "lib").string();
  }
  o.args = {"-h", host, "-p", std::to_string(c.port)};
  // The password travels in the environment, never on the command line where other users can read it.
  if (!c.password.empty())
    o.env_set["REDISCLI_AUTH"] = c.password;
  else
    o.env_remove.push_back("REDISCLI_AUTH");
  o.args.push_back("PING");
  auto out = proc::run(o);
  if (!out.ok())
    return io_error(out.error().kind, "redis: manager: self_test: " + diag(out.error()));
  std::string so = text::lossy_text(out->stdout_text);
  if (out->status.success() && so.find("PONG") != std::string::npos) return Ok();
  return IoError(IoErrorKind::Other, "redis: manager: self_test: PING failed stdout=" + so +
                                         " stderr=" + text::lossy_text(out->stderr_text));
}

Status RedisInstance::start() {
  if (check_status() == ComponentState::Running) {
    log::trace(kTarget, "redis: manager: start: redis is already running");
    return Ok();
  }
  if (os == SupportedOsType::NotSupported) {
    log::error(kTarget, "redis: manager: start: unsupported OS");
    state = ComponentState::Error;
    return IoError(IoErrorKind::Unsupported,
                   "redis: manager: start: unsupported OS: Trying to start in unsupported OS");
  }
  if (os == SupportedOsType::Windows) return start_windows();
  return start_linux();
}

Status RedisInstance::start_windows() {
  auto server = windows_server_path();
  if (!server) return IoError(IoErrorKind::NotFound, "redis: manager: windows_start: redis-server.exe not found");
  ORVIK_TRY(file_system::exists_or_err(*server));
  log::trace(kTarget, "redis: manager: windows_start: found redis-server.exe.");
  ORVIK_TRY(file_system::exists_or_err(runtime_conf_path()));
  if (present(runtime_log_path())) {
    log::trace(kTarget, "redis: manager: windows_start: removing old log files.");
    std::error_code ec;
    fs::remove(runtime_log_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  int port = effective_port();
  if (!port_in_range(port))
    return IoError(IoErrorKind::InvalidInput,
                   "redis: manager: windows_start: port " + std::to_string(port) + " is out of range (1-65535)");
  if (Status fw = platform::firewall::add_inbound_tcp_rule(kServiceName, port); !fw.ok()) {
    log::trace(kTarget, "failed to add firewall rule for redis port err={}", diag(fw.error()));
  } else {
    log::trace(kTarget, "added firewall rule for redis port");
  }
  if (Status s = start_redis_service(); !s.ok())
    return IoError(IoErrorKind::Other,
                   "redis: manager: windows_start: Failed to start redis service " + diag(s.error()));
  log::trace(kTarget, "Redis service started");
  ORVIK_TRY(wait_windows_redis_running());
  pid.reset();
  state = ComponentState::Running;
  return Ok();
}

Status RedisInstance::start_linux() {
  fs::path pid_path = runtime_pid_path();
  if (present(pid_path)) {
    std::error_code ec;
    fs::remove(pid_path, ec);
    if (ec) return IoError::from_error_code(ec);
  }
  pid.reset();
  ORVIK_TRY(linux_start());
  auto value = pid_file::await(pid_daemon(), options.start_attempts, options.pause);
  if (!value.ok()) return value.error();
  pid = *value;
  state = ComponentState::Running;
  return Ok();
}

Status RedisInstance::linux_start() {
  ORVIK_TRY(file_system::exists_or_err(linux_server_path()));
  log::trace(kTarget, "redis: manager: linux_start: found redis-server.");
  ORVIK_TRY(file_system::exists_or_err(runtime_conf_path()));
  if (present(runtime_log_path())) {
    log::trace(kTarget, "redis: manager: linux_start: removing old log files.");
    std::error_code ec;
    fs::remove(runtime_log_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  proc::SpawnOptions o;
  o.program = linux_server_path();
  o.args = {runtime_conf_path().string()};
  o.env_set["LD_LIBRARY_PATH"] = (assets_dir / "usr/local" / "lib").string();
  // The daemon keeps running in the background: it must not hold pipes of ours.
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto child = proc::spawn(o);
  if (!child.ok()) {
    log::error(kTarget, "redis: manager: linux_start: could not start redis-server with {}.",
               quoted_form(runtime_conf_path()));
    return IoError(IoErrorKind::Other, "redis: manager: linux_start: attempt to run redis-server failed");
  }
  (void)child->wait();
  return Ok();
}

Status RedisInstance::stop() {
  if (state != ComponentState::Running) return Ok();
  if (os == SupportedOsType::NotSupported) {
    log::error(kTarget, "redis: manager: stop: unsupported OS");
    state = ComponentState::Error;
    return IoError(IoErrorKind::Unsupported, "redis: manager: stop: unsupported OS: Trying to stop in unsupported OS");
  }
  if (os == SupportedOsType::Windows) return stop_windows();
  return stop_linux();
}

Status RedisInstance::stop_windows() {
  auto fail = [](const IoError& e) {
    return IoError(IoErrorKind::Other, "redis: manager: stop: failed to stop redis service " + diag(e));
  };
  auto svc = get_redis_service();
  if (!svc.ok()) return fail(svc.error());
  if (Status s = svc->stop(options.pause * options.stop_checks); !s.ok()) return fail(s.error());
  auto stopped = svc->await_stopped(options.stop_checks, options.pause);
  if (!stopped.ok()) return fail(stopped.error());
  if (!*stopped)
    log::error(kTarget, "redis: manager: stop: redis service did not report Stopped after {} checks",
               options.stop_checks);
  state = ComponentState::Stopped;
  return Ok();
}

Status RedisInstance::stop_linux() {
  auto value = pid_file::for_stop(pid_daemon(), pid);
  if (!value.ok()) return value.error();
  pid = *value;
  ORVIK_TRY(pid_file::kill_or_forget(pid_daemon(), *pid));
  state = ComponentState::Stopped;
  return Ok();
}

pid_file::Daemon RedisInstance::pid_daemon() const {
  return pid_file::Daemon{"redis", runtime_pid_path(), true,
                          "redis: manager: start: cannot get pid from pid file. Check log file for details."};
}

Status RedisInstance::uninstall() {
  if (state == ComponentState::Running) ORVIK_TRY(stop());
  uninstall_redis_service();
  if (present(runtime_dir)) {
    std::error_code ec;
    fs::remove_all(runtime_dir, ec);
    if (ec) {
      IoError e = IoError::from_error_code(ec);
      return io_error(e.kind, "remove_dir_all " + quoted_form(runtime_dir) + ": " + e.text());
    }
  }
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir));
  state = ComponentState::Uninitialized;
  return Ok();
}

Result<std::string> RedisInstance::logs() {
  if (!present(runtime_log_path()))
    return IoError(IoErrorKind::InvalidData, "redis: manager: logs: service not started or log files got deleted.");
  return file_system::read_file_or_err(runtime_log_path());
}

}  // namespace orvik::redis
