// Installation, reinitialisation and the configuration file of the broker.
#include <system_error>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "logging/log.h"
#include "mosquitto/manager.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "common/text.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;
namespace proc = platform::process;
using text::has_control_character;
using text::Replacement;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Values that reach mosquitto.conf: one line each, refused before anything is written.
Status check_section(const MosquittoConfig& c) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"host", &c.host}, {"dbhost", &c.dbhost}, {"dbname", &c.dbname}, {"dbuser", &c.dbuser},
      {"dbpassword", &c.dbpassword}};
  for (const auto& [name, value] : texts)
    if (has_control_character(*value))
      return IoError(IoErrorKind::InvalidInput,
                     std::string("mosquitto: manager: prepare_configurations: ") + name + " holds a control character");
  const std::pair<const char*, int> ports[] = {{"port", c.port}, {"dbport", c.dbport}};
  for (const auto& [name, value] : ports)
    if (value < 1 || value > 65535)
      return IoError(IoErrorKind::InvalidInput, std::string("mosquitto: manager: prepare_configurations: ") + name +
                                                    " " + std::to_string(value) + " is out of range (1-65535)");
  return Ok();
}

Result<std::string> normalised(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return IoError::from_error_code(ec);
  return c.string();
}

}  // namespace

Status MQTTInstance::reconfigure(const std::optional<MosquittoConfig>& section) {
  ComponentState before = state;
  ORVIK_TRY(stop());
  ORVIK_TRY(prepare_configurations(section));
  if (before == ComponentState::Running) return start();
  return Ok();
}

Status MQTTInstance::prepare_configurations(const std::optional<MosquittoConfig>& section) {
  ORVIK_TRY(file_system::exists_or_err(runtime_location));
  fs::path tmpl = base_location / "conf" / "mosquitto" / "mosquitto.conf";
  if (!present(tmpl)) {
    log::trace(kTarget, "mosquitto: manager: prepare_configuration: mosquitto.conf not found at ./conf/mosquitto/");
    return Ok();
  }
  fs::path plugin = runtime_location / plugin_name;
  ORVIK_TRY(file_system::exists_or_err(plugin));
  auto plugin_text = normalised(plugin);
  if (!plugin_text.ok()) return plugin_text.error();
  auto runtime_text = normalised(runtime_location);
  if (!runtime_text.ok()) return runtime_text.error();

  MosquittoConfig c = section ? *section : default_config();
  ORVIK_TRY(check_section(c));
  config = c;
  auto text = file_system::read_file_or_err(tmpl);
  if (!text.ok()) return text.error();

  fs::path rt(*runtime_text);
  std::vector<Replacement> table;
  table.push_back({"$port", std::to_string(c.port)});
  table.push_back({"$host", c.host});
  table.push_back({"\nuser", "\n#user"});
  table.push_back({"$log_dest_file", (rt / "mosquitto.log").string()});
  table.push_back({"$persistence_location", rt.string()});
  table.push_back({"$persistence", "true"});
  if (os == SupportedOsType::Windows)
    table.push_back({"pid_file $pid_file", "#pid_file omitted on Windows; broker is managed via Windows service"});
  else
    table.push_back({"$pid_file", (rt / "mosquitto.pid").string()});
  table.push_back({"$plugin", *plugin_text});
  table.push_back({"$pg_host", c.dbhost});
  table.push_back({"$pg_port", std::to_string(c.dbport)});
  table.push_back({"$pg_dbname", c.dbname});
  table.push_back({"$pg_dbuser", c.dbuser});
  table.push_back({"$pg_dbpassword", c.dbpassword});
  std::string out = text::replace_placeholders(*text, table);

  if (present(runtime_conf_path()))
    log::trace(kTarget, "mosquitto: manager: prepare_configuration: mosquitto.conf has already existed, overwriting ...");
  log::trace(kTarget, "mosquitto: manager: prepare_configurations: writing configurations to mosquitto.conf");
  // It holds the database password: readable by the broker's account only.
  ORVIK_TRY(write_file_atomic(runtime_conf_path(), out, 0600));
  return give_runtime_to_account();
}

Status MQTTInstance::windows_prepare() {
  struct Probe {
    const char* name;
    const char* found;
    const char* not_executable;
    const char* failed;
  };
  const Probe probes[] = {
      {"mosquitto", "mosquitto: manager: windows_prepare: found mosquitto.exe.",
       "mosquitto: manager: windows_prepare: mosquitto.exe is not executable.",
       "mosquitto: manager: windows_prepare: attempt to run mosquitto failed"},
      {"mosquitto_pub", "mosquitto: manager: windows_prepare: found mosquitto_pub.exe.",
       "mosquitto: manager: windows_prepare: mosquitto_pub.exe is not executable.",
       "mosquitto: manager: windows_prepare: attempt to run mosquitto_pub failed"},
      {"mosquitto_sub", "mosquitto: manager: windows_prepare: found mosquitto_sub.exe.",
       "mosquitto: manager: windows_prepare: mosquitto_sub.exe is not executable.",
       "mosquitto: manager: windows_prepare: attempt to run mosquitto_sub.exe failed"},
  };
  for (const auto& p : probes) {
    fs::path program = asset_location / platform::paths::exe_name(p.name);
    ORVIK_TRY(file_system::exists_or_err(program));
    log::trace(kTarget, "{}", p.found);
    proc::SpawnOptions o;
    o.program = program;
    o.args = {"-h"};
    if (!proc::run(o).ok()) {
      log::error(kTarget, "{}", p.not_executable);
      return IoError(IoErrorKind::Other, p.failed);
    }
  }
  if (Status s = install_mosquitto_service(asset_location); !s.ok())
    return IoError(IoErrorKind::Other, "mosquitto: manager: windows_prepare: " + s.error().debug());
  return Ok();
}

Status MQTTInstance::linux_prepare() {
  fs::path local = asset_location / "usr/local";
  if (!present(local / "bin"))
    log::error(kTarget, "\"bin\" directory not found at {}. Mosquitto might not work", quoted_form(local));
  const std::pair<const char*, const char*> programs[] = {
      {"sbin/mosquitto", "mosquitto"}, {"bin/mosquitto_pub", "mosquitto_pub"}, {"bin/mosquitto_sub", "mosquitto_sub"}};
  for (const auto& [rel, name] : programs) {
    fs::path program = local / rel;
    ORVIK_TRY(file_system::exists_or_err(program));
    log::trace(kTarget, "mosquitto: manager: linux_prepare: found {} binary.", name);
    proc::SpawnOptions o;
    o.program = program;
    o.args = {"-h"};
    o.env_set["LD_LIBRARY_PATH"] = (local / "lib").string();
    if (!proc::run(o).ok()) {
      log::error(kTarget, "mosquitto: manager: linux_prepare: {} is not executable.", name);
      return IoError(IoErrorKind::Other, std::string("mosquitto: manager: linux_prepare: attempt to run ") + name +
                                             " failed");
    }
  }
  return Ok();
}

Status MQTTInstance::reinitialized(bool force, bool purge) {
  if (check_status() == ComponentState::Running) {
    if (!force) return reinit_running_error();
    ORVIK_TRY(stop());
  }
  Status s = reset_and_prepare(purge);
  state = s.ok() ? ComponentState::Initialized : ComponentState::Uninitialized;
  return s;
}

Status MQTTInstance::reset_and_prepare(bool purge) {
  if (Status s = uninstall_mosquitto_service(); !s.ok())
    return IoError(IoErrorKind::Other, "Failed to uninstall broker service " + s.error().debug());
  ORVIK_TRY(file_system::backup_or_purge_dir(runtime_location, purge));
  pid.reset();
  ORVIK_TRY(file_system::try_create_or_err(runtime_location));
  state = ComponentState::Uninitialized;
  return prepare();
}

Status MQTTInstance::prepare() {
  ORVIK_TRY(package_manager::download_package(package_name, std::string("mosquitto"), os));
  if (!file_system::exists_or_err(asset_location).ok())
    ORVIK_TRY(package_manager::extract_package(package_name, asset_location));
  ORVIK_TRY(file_system::try_create_or_err(runtime_location));
  ORVIK_TRY(package_manager::download_package(plugin_name, std::string("mosquitto"), os));
  if (!file_system::exists_or_err(runtime_location / plugin_name).ok())
    ORVIK_TRY(package_manager::copy_package_raw(plugin_name, runtime_location));
  if (os == SupportedOsType::NotSupported) {
    log::error(kTarget, "mosquitto: manager: prepare: unsupported OS");
    state = ComponentState::Error;
    return IoError(IoErrorKind::Unsupported, "mosquitto: manager: prepare: unsupported OS");
  }
  if (state != ComponentState::Uninitialized) {
    log::trace(kTarget, "mosquitto: manager: prepare: this instance is already running");
    return Ok();
  }
  if (os == SupportedOsType::Windows) {
    ORVIK_TRY(vc_redist.prepare());
    ORVIK_TRY(vc_redist.install_into(asset_location));
    ORVIK_TRY(windows_prepare());
    ORVIK_TRY(prepare_configurations(std::nullopt));
    ORVIK_TRY(set_system_env_var());
  } else {
    ORVIK_TRY(linux_prepare());
    ORVIK_TRY(prepare_configurations(std::nullopt));
  }
  state = ComponentState::Initialized;
  return Ok();
}

}  // namespace orvik::mosquitto
