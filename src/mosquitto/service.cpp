// The "OrvikBROKER" service and the machine value MOSQUITTO_DIR that names the broker's runtime directory.
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"
#include "mosquitto/manager.h"
#include "platform/machine_env.h"
#include "platform/paths.h"
#include "platform/services.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;
namespace svc = platform::services;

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
  // Run as root, the broker would drop to its own user, which cannot write into our directories.
  c.account = account();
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

Status MQTTInstance::remove_service() {
  if (Status s = remove_service_registration(); !s.ok())
    return IoError(IoErrorKind::Other, "Failed to uninstall broker service " + s.error().debug());
  return Ok();
}

Result<std::string> MQTTInstance::expected_mosquitto_dir() const {
  std::error_code ec;
  fs::path n = fs::canonical(runtime_dir(), ec);
  if (ec)
    return IoError(IoErrorKind::Other, "mosquitto: manager: normalize runtime_location " + quoted_form(runtime_dir()) +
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
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir()));
  auto e = expected_mosquitto_dir();
  if (!e.ok()) return e.error();
  auto current = platform::machine_env::get(kDirValue);
  if (!current.ok()) return current.error();
  std::optional<std::string> value;
  if (*current) {
    const std::string_view v = text::trim(**current);
    if (!v.empty()) value = std::string(v);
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
