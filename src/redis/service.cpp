// The "OrvikREDIS" service: registered and removed by the package's wrapper, run by the service layer.
#include <system_error>

#include "logging/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/services.h"
#include "redis/manager.h"

namespace orvik::redis {
namespace fs = std::filesystem;
namespace proc = platform::process;
namespace svc = platform::services;

std::optional<fs::path> RedisInstance::find_asset_file(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::path direct = dir / name;
  if (fs::exists(direct, ec) && !ec) return direct;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2) || e2) continue;
    fs::path candidate = it->path() / name;
    if (fs::exists(candidate, e2) && !e2) return candidate;
  }
  return std::nullopt;
}

fs::path RedisInstance::strip_windows_unc(const fs::path& path) { return platform::paths::plain_path(path); }

namespace {

// The wrapper run from its own directory.
proc::SpawnOptions wrapper_run(const fs::path& wrapper, std::vector<std::string> args) {
  proc::SpawnOptions o;
  o.program = RedisInstance::strip_windows_unc(wrapper);
  if (o.program.has_parent_path()) o.working_dir = o.program.parent_path();
  o.args = std::move(args);
  return o;
}

}  // namespace

Status RedisInstance::install_redis_service() {
  auto wrapper = find_asset_file(assets_dir(), platform::paths::exe_name("RedisService"));
  if (!wrapper)
    return IoError(IoErrorKind::NotFound, "redis: manager: install_redis_service: RedisService.exe not found");
  std::string conf = strip_windows_unc(runtime_conf_path()).string();
  std::string data = strip_windows_unc(data_location()).string();
  uninstall_redis_service();
  if (!account().empty()) return register_service_as_account(*wrapper, conf, data);
  auto out = proc::run(wrapper_run(*wrapper, {"install", "-c", conf, "--dir", data, "--port", std::to_string(port()),
                                              "--service-name", kServiceName}),
                       options().program_limit);
  if (!out.ok()) return io_error(out.error().kind, "redis: manager: install_redis_service: " + out.error().debug());
  if (out->status.success()) {
    log::trace(kTarget, "Done installing redis service");
    return Ok();
  }
  return IoError(IoErrorKind::Other, "redis: manager: install_redis_service: failed stdout=" +
                                         proc::shown_output(out->stdout_text) +
                                         " stderr=" + proc::shown_output(out->stderr_text));
}

// Run by root, the wrapper would be a program the account can replace running with root's rights; run as
// the account, it could not register a service. So root registers what the wrapper registers: the server
// beside it with the same command line, run as the account.
Status RedisInstance::register_service_as_account(const fs::path& wrapper, const std::string& conf,
                                                  const std::string& data) {
  svc::ServiceConfig c;
  c.display_name = kServiceName;
  c.executable = strip_windows_unc(wrapper).parent_path() / platform::paths::exe_name("redis-server");
  c.arguments = {fs::absolute(conf).lexically_normal().string(), "--dir",
                 fs::absolute(data).lexically_normal().string(), "--port", std::to_string(port()),
                 "--daemonize", "no"};
  c.start_type = svc::StartType::Auto;
  c.description = "Redis data structure server";
  c.account = account();
  auto created = svc::create(kServiceName, c);
  if (!created.ok())
    return io_error(created.error().kind, "redis: manager: install_redis_service: " + created.error().debug());
  log::trace(kTarget, "Done installing redis service");
  return Ok();
}

void RedisInstance::uninstall_redis_service() {
  // Run by root, the wrapper is not run (see register_service_as_account): the registration goes directly.
  auto wrapper = account().empty() ? find_asset_file(assets_dir(), platform::paths::exe_name("RedisService"))
                                   : std::nullopt;
  if (wrapper) {
    auto out = proc::run(wrapper_run(*wrapper, {"uninstall", "--service-name", kServiceName}), options().program_limit);
    if (out.ok()) {
      // Its exit status does not change what happens next, but a failed removal must not pass unseen.
      if (!out->status.success())
        log::warn(kTarget,
                  "redis: manager: uninstall_redis_service: RedisService uninstall ended with {} stdout={} stderr={}",
                  out->status.describe(), proc::shown_output(out->stdout_text), proc::shown_output(out->stderr_text));
      log::trace(kTarget, "redis: manager: uninstall_redis_service: RedisService uninstall completed");
      return;
    }
    log::warn(kTarget, "redis: manager: uninstall_redis_service: RedisService uninstall failed {}",
              out.error().debug());
  }
  if (Status s = remove_service_registration(); !s.ok())
    log::warn(kTarget, "redis: manager: uninstall_redis_service: {}", s.error().debug());
}

Status RedisInstance::remove_service() {
  uninstall_redis_service();
  return Ok();
}

}  // namespace orvik::redis
