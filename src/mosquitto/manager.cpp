#include "mosquitto/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "platform/firewall.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "common/text.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// "a.b.c.d:port" or "[v6]:port", numeric only (names are not resolved).
bool parse_socket_address(const std::string& text, sockaddr_storage& out, socklen_t& len, std::string& why) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port";
    return false;
  }
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    why = "invalid port";
    return false;
  }
  std::memset(&out, 0, sizeof out);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      why = "invalid IPv6 address";
      return false;
    }
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
    why = "invalid socket address syntax";
    return false;
  }
  len = sizeof(sockaddr_in);
  return true;
}

// A TCP connection attempt bounded by the time-out; the error text when it fails.
std::optional<std::string> try_connect(const sockaddr_storage& addr, socklen_t len, std::chrono::milliseconds limit) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> err;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      err = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (n == 0) {
        err = "connection timed out";
      } else if (n < 0) {
        err = std::strerror(errno);
      } else {
        int so = 0;
        socklen_t sl = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        if (so != 0) err = std::strerror(so);
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

MQTTInstance::MQTTInstance(const fs::path& root, MosquittoOptions opts, SupportedOsType kind)
    : base_location(root),
      asset_location(root / "assets" / "mosquitto"),
      runtime_location(root / "runtime" / "mosquitto"),
      vc_redist(root, kind),
      os(kind),
      options(opts) {
  log::trace(kTarget, "mosquitto: manager: new mosquitto instance created.");
}

MosquittoConfig MQTTInstance::default_config() {
  MosquittoConfig c;
  c.host = "0.0.0.0";
  c.port = 1883;
  c.dbhost = "127.0.0.1";
  c.dbport = 5550;
  c.dbuser = settings::kDefaultDbUser;
  c.dbpassword = settings::kDefaultDbPassword;
  c.dbname = settings::kDefaultDbName;
  return c;
}

std::string MQTTInstance::broker_account() {
  return ::geteuid() == 0 ? std::string(settings::kServiceAccount) : std::string();
}

Status MQTTInstance::give_runtime_to_account() const {
  std::string account = broker_account();
  if (account.empty()) return Ok();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return IoError(IoErrorKind::NotFound, "mosquitto: manager: service account " + quoted_text(account) + " not found");
  auto own = [&](const fs::path& p) -> Status {
    if (::lchown(p.c_str(), pw.pw_uid, pw.pw_gid) != 0)
      return IoError::from_errno(errno, "mosquitto: manager: chown " + quoted_form(p));
    return Ok();
  };
  ORVIK_TRY(own(runtime_location));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(runtime_location, ec), end; !ec && it != end; it.increment(ec))
    ORVIK_TRY(own(it->path()));
  if (ec) return IoError::from_error_code(ec);
  return Ok();
}

void MQTTInstance::update_configuration(const MosquittoConfig& section) { config = section; }

bool MQTTInstance::binary_available() {
  proc::SpawnOptions o;
  if (os == SupportedOsType::Windows) {
    o.program = asset_location / platform::paths::exe_name("mosquitto");
  } else if (os == SupportedOsType::Linux) {
    o.program = asset_location / "usr/local" / "sbin/mosquitto";
    o.env_set["LD_LIBRARY_PATH"] = (asset_location / "usr/local" / "lib").string();
  } else {
    return false;
  }
  if (!file_system::exists_or_err(o.program).ok()) return false;
  o.args = {"-h"};
  return proc::run(o).ok();
}

bool MQTTInstance::is_port_listening() {
  std::string host = config ? config->host : "0.0.0.0";
  std::int64_t port = config ? config->port : 1883;
  // The broker binds "::" for IPv6 only on this platform: after 127.0.0.1 the IPv6 loopback is asked too.
  bool any_v6 = host == "::";
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  std::string text = host + ":" + std::to_string(port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string why;
  if (!parse_socket_address(text, addr, len, why)) {
    log::warn(kTarget, "mosquitto: manager: is_port_listening: invalid address {} ({})", text, why);
    return false;
  }
  auto err = try_connect(addr, len, options.connect_timeout);
  if (err && any_v6) {
    std::string v6 = "[::1]:" + std::to_string(port);
    if (parse_socket_address(v6, addr, len, why) && !try_connect(addr, len, options.connect_timeout)) {
      text = v6;
      err.reset();
    }
  }
  if (err) {
    log::trace(kTarget, "mosquitto: manager: is_port_listening: {} not listening ({})", text, *err);
    return false;
  }
  log::trace(kTarget, "mosquitto: manager: is_port_listening: {} is accepting connections", text);
  return true;
}

ComponentState MQTTInstance::check_status() {
  if (!binary_available()) {
    log::error(kTarget, "mosquitto: manager: check_status: mosquitto binary not available.");
    state = ComponentState::Uninitialized;
    return state;
  }
  log::trace(kTarget, "mosquitto: manager: check_status: found mosquitto binary.");
  state = is_port_listening() ? ComponentState::Running : ComponentState::Stopped;
  return state;
}

Status MQTTInstance::start() {
  if (check_status() == ComponentState::Running) {
    log::trace(kTarget, "mosquitto: manager: start: mosquitto is already running");
    return Ok();
  }
  if (os == SupportedOsType::NotSupported) {
    log::error(kTarget, "mosquitto: manager: start: unsupported OS");
    state = ComponentState::Error;
    return IoError(IoErrorKind::Unsupported,
                   "mosquitto: manager: start: unsupported OS: Trying to start in unsupported OS");
  }
  if (os == SupportedOsType::Windows) return start_windows();
  return start_linux();
}

Status MQTTInstance::start_windows() {
  ORVIK_TRY(file_system::exists_or_err(asset_location / platform::paths::exe_name("mosquitto")));
  log::trace(kTarget, "mosquitto: manager: windows_start: found mosquitto.exe.");
  ORVIK_TRY(file_system::exists_or_err(runtime_conf_path()));
  ORVIK_TRY(ensure_mosquitto_dir_env());
  if (present(runtime_log_path())) {
    log::trace(kTarget, "mosquitto: manager: windows_start: removing old log files.");
    std::error_code ec;
    fs::remove(runtime_log_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  int port = effective_port();
  if (port < 1 || port > 65535)
    return IoError(IoErrorKind::InvalidInput,
                   "mosquitto: manager: windows_start: port " + std::to_string(port) + " is out of range (1-65535)");
  if (Status fw = platform::firewall::add_inbound_tcp_rule(kServiceName, port); !fw.ok()) {
    log::trace(kTarget, "failed to add firewall rule for port {} err={}", port, fw.error().debug());
  } else {
    log::trace(kTarget, "added firewall rule for port {}", port);
  }
  // The broker writes its log and persistence file as the account it runs as.
  ORVIK_TRY(give_runtime_to_account());
  if (Status s = start_broker_service(); !s.ok())
    return IoError(IoErrorKind::Other, "mosquitto: manager: windows_start: Failed to \n" + std::string(24, ' ') +
                                           "start broker service " + s.error().debug());
  log::trace(kTarget, "Mosquitto service started");
  ORVIK_TRY(wait_windows_broker_running());
  pid.reset();
  state = ComponentState::Running;
  return Ok();
}

Status MQTTInstance::start_linux() {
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

Status MQTTInstance::linux_start() {
  fs::path broker = asset_location / "usr/local" / "sbin/mosquitto";
  ORVIK_TRY(file_system::exists_or_err(broker));
  log::trace(kTarget, "mosquitto: manager: linux_start: found mosquitto.");
  ORVIK_TRY(file_system::exists_or_err(runtime_conf_path()));
  if (present(runtime_log_path())) {
    log::trace(kTarget, "mosquitto: manager: linux_start: removing old log files.");
    std::error_code ec;
    fs::remove(runtime_log_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  ORVIK_TRY(give_runtime_to_account());
  proc::SpawnOptions o;
  o.program = broker;
  o.args = {"-c", runtime_conf_path().string(), "-d"};
  o.env_set["LD_LIBRARY_PATH"] = (asset_location / "usr/local" / "lib").string();
  o.user = broker_account();
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto child = proc::spawn(o);
  if (!child.ok()) {
    log::error(kTarget, "mosquitto: manager: linux_start: could not start mosquitto as a daemon with {}.",
               quoted_form(runtime_conf_path()));
    return IoError(IoErrorKind::Other, "mosquitto: manager: linux_start: attempt to run mosquitto failed");
  }
  (void)child->wait();
  return Ok();
}

Status MQTTInstance::stop() {
  if (state != ComponentState::Running) return Ok();
  if (os == SupportedOsType::NotSupported) {
    log::error(kTarget, "mosquitto: manager: stop: unsupported OS");
    state = ComponentState::Error;
    return IoError(IoErrorKind::Unsupported,
                   "mosquitto: manager: stop: unsupported OS: Trying to stop in unsupported OS");
  }
  if (os == SupportedOsType::Windows) return stop_windows();
  return stop_linux();
}

Status MQTTInstance::stop_windows() {
  auto fail = [](const IoError& e) {
    return IoError(IoErrorKind::Other, "mosquitto: manager: stop: failed to stop broker service " + e.debug());
  };
  auto svc = get_broker_service();
  if (!svc.ok()) return fail(svc.error());
  if (Status s = svc->stop(options.pause * options.stop_checks); !s.ok()) return fail(s.error());
  auto stopped = svc->await_stopped(options.stop_checks, options.pause);
  if (!stopped.ok())
    log::error(kTarget, "mosquitto: manager: stop: query broker service status: {}", stopped.error().debug());
  if (!stopped.ok() || !*stopped)
    log::error(kTarget, "mosquitto: manager: stop: broker service did not report Stopped after {} checks",
               options.stop_checks);
  state = ComponentState::Stopped;
  return Ok();
}

Status MQTTInstance::stop_linux() {
  auto value = pid_file::for_stop(pid_daemon(), pid);
  if (!value.ok()) return value.error();
  pid = *value;
  ORVIK_TRY(pid_file::kill_or_forget(pid_daemon(), *pid));
  state = ComponentState::Stopped;
  return Ok();
}

pid_file::Daemon MQTTInstance::pid_daemon() const {
  return pid_file::Daemon{"mosquitto", runtime_pid_path(), false,
                          "mosquitto: manager: start: cannot get pid from pid file. Check log file for details"};
}

Status MQTTInstance::uninstall() {
  if (state == ComponentState::Running) ORVIK_TRY(stop());
  if (Status s = uninstall_mosquitto_service(); !s.ok())
    return IoError(IoErrorKind::Other, "Failed to uninstall broker service " + s.error().debug());
  if (present(runtime_location)) {
    std::error_code ec;
    fs::remove_all(runtime_location, ec);
    if (ec) {
      IoError e = IoError::from_error_code(ec);
      return io_error(e.kind, "remove_dir_all " + quoted_form(runtime_location) + ": " + e.text());
    }
  }
  ORVIK_TRY(file_system::try_create_or_err(runtime_location));
  state = ComponentState::Uninitialized;
  return Ok();
}

Result<std::string> MQTTInstance::logs() {
  if (!present(runtime_log_path()))
    return IoError(IoErrorKind::InvalidData,
                   "mosquitto: manager: logs: service not started or log files got deleted.");
  return file_system::read_file_or_err(runtime_log_path());
}

}  // namespace orvik::mosquitto
