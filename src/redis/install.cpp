// Installation and the configuration file of the Redis server.
#include "common/text.h"
#include "component/values.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "redis/manager.h"
#include "redis/text.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::redis {
namespace fs = std::filesystem;

// Host, password and port go through the shared value rules. When `before` is given, its host is
// passed alongside, so a host the change keeps is checked for its form only. The version is
// checked as a package version only when the section names one; a section without a version passes
// that step.
Status RedisInstance::check_section(const RedisConfig& c, const RedisConfig* before) {
  using component::ValueKind;
  ORVIK_TRY(component::check_values("redis: manager: prepare_configuration: ",
                                    {{"host", ValueKind::BoundHost, c.host, before ? &before->host : nullptr},
                                     {"password", ValueKind::Secret, c.password}},
                                    {{"port", c.port}}));
  if (c.version) ORVIK_TRY(package_manager::validate_version(*c.version));
  return Ok();
}

// On Windows the service is registered again after each write, because its registration carries
// the port. On Linux the written file is all the server needs, so nothing more happens.
Status RedisInstance::configuration_written() {
  if (os() == SupportedOsType::Windows) return install_redis_service();
  return Ok();
}

Status RedisInstance::check_configuration(const std::optional<RedisConfig>& section) const {
  return check_section(resolved_config(section));
}

// The order matters. The runtime directory must already exist (it is not created here), then the
// data directory below it is made. A missing template is not an error: the call succeeds without
// writing anything or changing the configuration in force.
Status RedisInstance::prepare_configurations(const std::optional<RedisConfig>& section) {
  ORVIK_TRY(file_system::exists_or_err(runtime_dir()));
  ORVIK_TRY(prepare_runtime());
  fs::path tmpl = base_dir() / "conf" / "redis" / "redis.conf";
  if (!text::exists_quiet(tmpl)) {
    log::trace(kTarget, "redis: manager: prepare_configuration: redis.conf not found at ./conf/redis/");
    return Ok();
  }
  // The section given wins, then the one in force, then the defaults. The result is validated and
  // stored before the file is written.
  RedisConfig c = resolved_config(section);
  ORVIK_TRY(check_section(c));
  update_configuration(c);
  auto text = file_system::read_file_or_err(tmpl);
  if (!text.ok()) return text.error();

  // Each placeholder of the template is replaced by its entry; for example the default section
  // turns "$port" into "6379".
  std::vector<text::Replacement> table;
  table.push_back({"$port", std::to_string(c.port)});
  table.push_back({"$host", quoted_argument(c.host)});
  // Paths are quoted too, so a root with spaces still gives one argument.
  table.push_back({"$dir", quoted_argument(conf_path_string(data_location()))});
  table.push_back({"$logfile", quoted_argument(conf_path_string(runtime_log_path()))});
  if (os() == SupportedOsType::Windows) {
    // On Windows the whole directive line is matched and turned into a comment, so the server gets
    // no pid file and does not daemonize under the service.
    table.push_back({"pidfile $pid_file", "# pidfile omitted on Windows; redis is managed via Windows service"});
    table.push_back({"daemonize yes", "# daemonize omitted on Windows; redis is managed via Windows service"});
  } else {
    table.push_back({"$pid_file", quoted_argument(conf_path_string(runtime_pid_path()))});
  }
  // An empty password leaves the directive commented out, so the server asks for no password;
  // otherwise the quoted password follows requirepass.
  table.push_back({"$requirepass", c.password.empty() ? std::string("# requirepass")
                                                      : "requirepass " + quoted_argument(c.password)});
  std::string out = text::replace_placeholders(*text, table);

  // An existing redis.conf is overwritten; its presence is only traced.
  fs::path conf = runtime_conf_path();
  if (text::exists_quiet(conf))
    log::trace(kTarget, "redis: manager: prepare_configuration: redis.conf has already existed, overwriting ...");
  log::trace(kTarget, "redis: manager: prepare_configurations: writing configurations to redis.conf");
  // It holds the password: readable by the account that runs the server (ours) only.
  return confined::write_file(runtime_dir(), conf.filename(), out, 0600);
}

Status RedisInstance::windows_prepare() {
  // Each program is looked up in the assets directory or one of its direct subdirectories.
  auto program = [&](const char* name) { return find_asset_file(assets_dir(), platform::paths::exe_name(name)); };
  ORVIK_TRY(probe_programs(component::Form::Windows,
                           {{"redis-server", program("redis-server")}, {"redis-cli", program("redis-cli")}},
                           {"--version"}));
  // The service wrapper is not probed: it only has to be found, and its absence is a NotFound
  // error.
  if (!program("RedisService"))
    return IoError(IoErrorKind::NotFound, "redis: manager: windows_prepare: RedisService.exe not found");
  return Ok();
}

Status RedisInstance::linux_prepare() {
  return probe_programs(component::Form::Linux,
                        {{"redis-server", local_dir() / "bin/redis-server"}, {"redis-cli", local_dir() / "bin/redis-cli"}},
                        {"--version"});
}

// Creates the data directory (named by data_location's last component) inside the runtime
// directory through confined::make_dirs.
Status RedisInstance::prepare_runtime() { return confined::make_dirs(runtime_dir(), data_location().filename()); }

}  // namespace orvik::redis
