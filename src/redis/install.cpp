// Installation, reinitialisation and the configuration file of the Redis server.
#include <system_error>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "redis/manager.h"
#include "common/text.h"
#include "redis/text.h"
#include "utils/file_system.h"

namespace orvik::redis {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Values that reach redis.conf: refused before anything is written.
Status check_section(const RedisConfig& c) {
  if (c.port < 1 || c.port > 65535)
    return IoError(IoErrorKind::InvalidInput,
                   "redis: manager: prepare_configuration: port " + std::to_string(c.port) + " is out of range (1-65535)");
  if (text::has_control_character(c.host))
    return IoError(IoErrorKind::InvalidInput, "redis: manager: prepare_configuration: host holds a control character");
  if (text::has_control_character(c.password))
    return IoError(IoErrorKind::InvalidInput,
                   "redis: manager: prepare_configuration: password holds a control character");
  return Ok();
}

}  // namespace

Status RedisInstance::reconfigure(const std::optional<RedisConfig>& section) {
  ComponentState before = state;
  ORVIK_TRY(stop());
  ORVIK_TRY(prepare_configurations(section));
  if (os == SupportedOsType::Windows) ORVIK_TRY(install_redis_service());
  if (before == ComponentState::Running) return start();
  return Ok();
}

Status RedisInstance::prepare_configurations(const std::optional<RedisConfig>& section) {
  ORVIK_TRY(file_system::exists_or_err(runtime_dir));
  ORVIK_TRY(file_system::try_create_or_err(data_location()));
  fs::path tmpl = base_dir / "conf" / "redis" / "redis.conf";
  if (!present(tmpl)) {
    log::trace(kTarget, "redis: manager: prepare_configuration: redis.conf not found at ./conf/redis/");
    return Ok();
  }
  RedisConfig c = resolved_config(section);
  ORVIK_TRY(check_section(c));
  config = c;
  auto text = file_system::read_file_or_err(tmpl);
  if (!text.ok()) return text.error();

  bool windows = os == SupportedOsType::Windows;
  std::vector<text::Replacement> table;
  table.push_back({"$port", std::to_string(c.port)});
  table.push_back({"$host", quoted_argument(c.host)});
  // Paths are quoted too, so a root with spaces still gives one argument.
  table.push_back({"$dir", quoted_argument(conf_path_string(data_location()))});
  table.push_back({"$logfile", quoted_argument(conf_path_string(runtime_log_path()))});
  if (windows) {
    table.push_back({"pidfile $pid_file", "# pidfile omitted on Windows; redis is managed via Windows service"});
    table.push_back({"daemonize yes", "# daemonize omitted on Windows; redis is managed via Windows service"});
  } else {
    table.push_back({"$pid_file", quoted_argument(conf_path_string(runtime_pid_path()))});
  }
  table.push_back({"$requirepass", c.password.empty() ? std::string("# requirepass")
                                                      : "requirepass " + quoted_argument(c.password)});
  std::string out = text::replace_placeholders(*text, table);

  fs::path conf = runtime_conf_path();
  if (present(conf))
    log::trace(kTarget, "redis: manager: prepare_configuration: redis.conf has already existed, overwriting ...");
  log::trace(kTarget, "redis: manager: prepare_configurations: writing configurations to redis.conf");
  // It holds the password: readable by the account that runs the server (ours) only.
  return write_file_atomic(conf, out, 0600);
}

Status RedisInstance::windows_prepare() {
  struct Probe {
    const char* name;
    const char* not_found;
    const char* found;
    const char* not_executable;
    const char* failed;
  };
  const Probe probes[] = {
      {"redis-server", "redis: manager: windows_prepare: redis-server.exe not found",
       "redis: manager: windows_prepare: found redis-server.exe.",
       "redis: manager: windows_prepare: redis-server.exe is not executable.",
       "redis: manager: windows_prepare: attempt to run redis-server failed"},
      {"redis-cli", "redis: manager: windows_prepare: redis-cli.exe not found",
       "redis: manager: windows_prepare: found redis-cli.exe.",
       "redis: manager: windows_prepare: redis-cli.exe is not executable.",
       "redis: manager: windows_prepare: attempt to run redis-cli failed"},
  };
  for (const auto& p : probes) {
    auto found = find_asset_file(assets_dir, platform::paths::exe_name(p.name));
    if (!found) return IoError(IoErrorKind::NotFound, p.not_found);
    ORVIK_TRY(file_system::exists_or_err(*found));
    log::trace(kTarget, "{}", p.found);
    proc::SpawnOptions o;
    o.program = *found;
    o.args = {"--version"};
    if (!proc::run(o).ok()) {
      log::error(kTarget, "{}", p.not_executable);
      return IoError(IoErrorKind::Other, p.failed);
    }
  }
  if (!find_asset_file(assets_dir, platform::paths::exe_name("RedisService")))
    return IoError(IoErrorKind::NotFound, "redis: manager: windows_prepare: RedisService.exe not found");
  return Ok();
}

Status RedisInstance::linux_prepare() {
  fs::path local = assets_dir / "usr/local";
  if (!present(local / "bin"))
    log::error(kTarget, "\"bin\" directory not found at {}. Redis might not work", quoted_form(local));
  struct Probe {
    const char* name;
    const char* found;
    const char* not_executable;
    const char* failed;
  };
  const Probe probes[] = {
      {"redis-server", "redis: manager: linux_prepare: found redis-server binary.",
       "redis: manager: linux_prepare: redis-server is not executable.",
       "redis: manager: linux_prepare: attempt to run redis-server failed"},
      {"redis-cli", "redis: manager: linux_prepare: found redis-cli binary.",
       "redis: manager: linux_prepare: redis-cli is not executable.",
       "redis: manager: linux_prepare: attempt to run redis-cli failed"},
  };
  for (const auto& p : probes) {
    fs::path program = local / "bin" / p.name;
    ORVIK_TRY(file_system::exists_or_err(program));
    log::trace(kTarget, "{}", p.found);
    proc::SpawnOptions o;
    o.program = program;
    o.args = {"--version"};
    o.env_set["LD_LIBRARY_PATH"] = (local / "lib").string();
    if (!proc::run(o).ok()) {
      log::error(kTarget, "{}", p.not_executable);
      return IoError(IoErrorKind::Other, p.failed);
    }
  }
  return Ok();
}

Status RedisInstance::reinitialized(bool force, bool purge) {
  if (check_status() == ComponentState::Running) {
    if (!force) return reinit_running_error();
    ORVIK_TRY(stop());
  }
  Status s = reset_and_prepare(purge);
  state = s.ok() ? ComponentState::Initialized : ComponentState::Uninitialized;
  return s;
}

Status RedisInstance::reset_and_prepare(bool purge) {
  uninstall_redis_service();
  ORVIK_TRY(file_system::backup_or_purge_dir(data_location(), purge));
  if (file_system::exists_or_err(runtime_pid_path()).ok()) {
    std::error_code ec;
    fs::remove(runtime_pid_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  pid.reset();
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir));
  state = ComponentState::Uninitialized;
  return prepare();
}

Status RedisInstance::prepare() {
  ORVIK_TRY(package_manager::download_package(package_name, std::string("redis"), os));
  if (!file_system::exists_or_err(assets_dir).ok())
    ORVIK_TRY(package_manager::extract_package(package_name, assets_dir));
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir));
  ORVIK_TRY(file_system::try_create_or_err(data_location()));
  if (os == SupportedOsType::NotSupported) {
    log::error(kTarget, "redis: manager: prepare: unsupported OS");
    state = ComponentState::Error;
    return IoError(IoErrorKind::Unsupported, "redis: manager: prepare: unsupported OS");
  }
  if (state != ComponentState::Uninitialized) {
    log::trace(kTarget, "redis: manager: prepare: this instance is already running");
    return Ok();
  }
  if (os == SupportedOsType::Windows) {
    ORVIK_TRY(windows_prepare());
    ORVIK_TRY(prepare_configurations(std::nullopt));
    ORVIK_TRY(install_redis_service());
  } else {
    ORVIK_TRY(linux_prepare());
    ORVIK_TRY(prepare_configurations(std::nullopt));
  }
  state = ComponentState::Initialized;
  return Ok();
}

}  // namespace orvik::redis
