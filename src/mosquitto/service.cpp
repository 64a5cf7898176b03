// The "OrvikBROKER" service and the machine value MOSQUITTO_DIR that names the broker's runtime directory.
#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "mosquitto/manager.h"
#include "platform/machine_env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "common/text.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;
namespace proc = platform::process;
namespace svc = platform::services;

Result<svc::Service> MQTTInstance::get_broker_service() { return svc::open(kServiceName); }

Status MQTTInstance::start_broker_service() {
  auto s = get_broker_service();
  if (!s.ok()) return s.error();
  return s->start({kStartArgument});
}

Status MQTTInstance::wait_windows_broker_running() {
  auto s = get_broker_service();
  if (!s.ok()) return IoError(IoErrorKind::Other, "mosquitto: manager: open Mosquitto service: " + s.error().debug());
  for (int attempt = 1;; ++attempt) {
    auto st = s->query_status();
    if (!st.ok())
      return IoError(IoErrorKind::Other, "mosquitto: manager: query Mosquitto service status: " + st.error().debug());
    // Running counts once the broker's own process listens on its port (the service layer reports Running
    // as soon as the program was launched).
    if (st->state == svc::ServiceState::Running) {
      int port = effective_port();
      auto owner = port >= 1 && port <= 65535 ? proc::tcp_listener_pid(port)
                                              : Result<std::optional<pid_t>>(std::nullopt);
      if (owner.ok() && *owner && st->pid && **owner == *st->pid) return Ok();
    }
    std::this_thread::sleep_for(options.pause);
    if (attempt >= options.start_attempts) {
      auto total = std::chrono::duration_cast<std::chrono::seconds>(options.pause * options.start_attempts).count();
      return IoError(IoErrorKind::TimedOut, "mosquitto: manager: Mosquitto service did not reach Running within " +
                                                std::to_string(total) + " seconds");
    }
    s = get_broker_service();
    if (!s.ok())
      return IoError(IoErrorKind::Other, "mosquitto: manager: open Mosquitto service: " + s.error().debug());
  }
}

Status MQTTInstance::install_mosquitto_service(const fs::path& asset_dir) {
  std::error_code ec;
  fs::path exe = fs::canonical(asset_dir / platform::paths::exe_name("mosquitto"), ec);
  if (ec) return IoError::from_error_code(ec);
  svc::ServiceConfig c;
  c.display_name = kServiceName;
  c.executable = platform::paths::plain_path(exe);
  // No "run" mode here: the broker reads the configuration named by the machine value at each start.
  c.arguments = {"-c", "${" + std::string(kDirValue) + "}/mosquitto.conf"};
  c.start_type = svc::StartType::Auto;
  c.account = broker_account();
  auto existing = svc::open(kServiceName);
  if (existing.ok()) {
    ORVIK_TRY(existing->change_config(c));
    log::trace(kTarget, "Successfully changed {} configurations", kServiceName);
    return Ok();
  }
  log::trace(kTarget, "Service not yet created err {}", existing.error().debug());
  auto created = svc::create(kServiceName, c);
  if (!created.ok()) return created.error();
  ORVIK_TRY(created->set_description(kServiceDescription));
  log::trace(kTarget, "Done installing mosquitto service");
  return Ok();
}

Status MQTTInstance::uninstall_mosquitto_service() {
  auto s = svc::open(kServiceName);
  if (!s.ok()) {
    log::error(kTarget, "{} has not been started on this machine {}", kServiceName, s.error().debug());
    return Ok();
  }
  ORVIK_TRY(s->mark_for_delete());
  auto st = s->query_status();
  if (!st.ok()) {
    // Marked for deletion and not running: already removed.
    if (svc::service_does_not_exist(st.error())) {
      log::trace(kTarget, "Broker service has been marked for deletion");
      return Ok();
    }
    return st.error();
  }
  if (st->state != svc::ServiceState::Stopped) ORVIK_TRY(s->stop(options.pause * options.stop_checks));
  log::trace(kTarget, "Broker service has been marked for deletion");
  return Ok();
}

Result<std::string> MQTTInstance::expected_mosquitto_dir() const {
  std::error_code ec;
  fs::path n = fs::canonical(runtime_location, ec);
  if (ec)
    return IoError(IoErrorKind::Other, "mosquitto: manager: normalize runtime_location " + quoted_form(runtime_location) +
                                           ": " + IoError::from_error_code(ec).debug());
  std::string text = n.string();
  if (!is_valid_utf8(text))
    return IoError(IoErrorKind::InvalidData, "mosquitto: manager: runtime_location is not valid UTF-8");
  // Only an extended-length prefix is removed; a plain path is already what the service needs.
  return platform::paths::plain_path_text(text);
}

Status MQTTInstance::set_system_env_var() {
  auto e = expected_mosquitto_dir();
  if (!e.ok()) return e.error();
  return platform::machine_env::set(kDirValue, *e);
}

Status MQTTInstance::ensure_mosquitto_dir_env() {
  ORVIK_TRY(file_system::try_create_or_err(runtime_location));
  auto e = expected_mosquitto_dir();
  if (!e.ok()) return e.error();
  auto current = platform::machine_env::get(kDirValue);
  if (!current.ok()) return current.error();
  std::optional<std::string> value;
  if (*current) {
    std::string v = **current;
    size_t b = v.find_first_not_of(" \t\r\n\f\v");
    size_t end = v.find_last_not_of(" \t\r\n\f\v");
    v = b == std::string::npos ? std::string() : v.substr(b, end - b + 1);
    if (!v.empty()) value = v;
  }
  std::error_code ec;
  if (value && fs::is_directory(*value, ec) && *value == *e) {
    log::trace(kTarget, "mosquitto: manager: ensure_mosquitto_dir_env: MOSQUITTO_DIR verified at {}", *e);
    return Ok();
  }
  log::warn(kTarget, "mosquitto: manager: ensure_mosquitto_dir_env: MOSQUITTO_DIR missing or invalid ({}); asserting {}",
            value ? "Some(" + quoted_text(*value) + ")" : std::string("None"), *e);
  return set_system_env_var();
}

}  // namespace orvik::mosquitto
