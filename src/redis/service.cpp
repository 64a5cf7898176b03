// The "OrvikREDIS" service: registered and removed by the package's wrapper, run by the service layer.
#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "redis/manager.h"
#include "common/text.h"
#include "redis/text.h"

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

fs::path RedisInstance::strip_windows_unc(const fs::path& path) {
  std::string text = text::lossy_text(path.string());
  if (text.size() > 3 && text.compare(0, 4, "\\\\?\\") == 0) return fs::path(text.substr(4));
  return path;
}

Result<svc::Service> RedisInstance::get_redis_service() { return svc::open(kServiceName); }

Status RedisInstance::start_redis_service() {
  auto s = get_redis_service();
  if (!s.ok()) return s.error();
  return s->start({kStartArgument});
}

Status RedisInstance::wait_windows_redis_running() {
  for (int i = 0; i < options.start_attempts; ++i) {
    auto s = get_redis_service();
    if (!s.ok()) return IoError(IoErrorKind::Other, "redis: manager: open Redis service: " + s.error().debug());
    auto st = s->query_status();
    if (!st.ok())
      return IoError(IoErrorKind::Other, "redis: manager: query Redis service status: " + st.error().debug());
    // Running counts once the server's own process listens on its port (the service layer reports Running
    // as soon as the program was launched, before it accepts connections).
    if (st->state == svc::ServiceState::Running) {
      int port = config ? config->port : 6379;
      auto owner = port >= 1 && port <= 65535 ? proc::tcp_listener_pid(port) : Result<std::optional<pid_t>>(std::nullopt);
      if (owner.ok() && *owner && st->pid && **owner == *st->pid) return Ok();
    }
    std::this_thread::sleep_for(options.pause);
  }
  auto total = std::chrono::duration_cast<std::chrono::seconds>(options.pause * options.start_attempts).count();
  return IoError(IoErrorKind::TimedOut,
                 "redis: manager: Redis service did not reach Running within " + std::to_string(total) + " seconds");
}

Status RedisInstance::install_redis_service() {
  auto wrapper = find_asset_file(assets_dir, platform::paths::exe_name("RedisService"));
  if (!wrapper)
    return IoError(IoErrorKind::NotFound, "redis: manager: install_redis_service: RedisService.exe not found");
  proc::SpawnOptions o;
  o.program = strip_windows_unc(*wrapper);
  if (o.program.has_parent_path()) o.working_dir = o.program.parent_path();
  std::string conf = strip_windows_unc(runtime_conf_path()).string();
  std::string data = strip_windows_unc(data_location()).string();
  std::string port = std::to_string(config ? config->port : 6379);
  uninstall_redis_service();
  o.args = {"install", "-c", conf, "--dir", data, "--port", port, "--service-name", kServiceName};
  auto out = proc::run(o);
  if (!out.ok()) return io_error(out.error().kind, "redis: manager: install_redis_service: " + out.error().debug());
  if (out->status.success()) {
    log::trace(kTarget, "Done installing redis service");
    return Ok();
  }
  return IoError(IoErrorKind::Other, "redis: manager: install_redis_service: failed stdout=" +
                                         text::lossy_text(out->stdout_text) + " stderr=" + text::lossy_text(out->stderr_text));
}

void RedisInstance::uninstall_redis_service() {
  auto wrapper = find_asset_file(assets_dir, platform::paths::exe_name("RedisService"));
  if (wrapper) {
    proc::SpawnOptions o;
    o.program = strip_windows_unc(*wrapper);
    if (o.program.has_parent_path()) o.working_dir = o.program.parent_path();
    o.args = {"uninstall", "--service-name", kServiceName};
    auto out = proc::run(o);
    if (out.ok()) {
      log::trace(kTarget, "redis: manager: uninstall_redis_service: RedisService uninstall completed");
      return;
    }
    log::warn(kTarget, "redis: manager: uninstall_redis_service: RedisService uninstall failed {}",
              out.error().debug());
  }
  auto s = svc::open(kServiceName);
  if (!s.ok()) {
    log::error(kTarget, "{} has not been started on this machine {}", kServiceName, s.error().debug());
    return;
  }
  (void)s->mark_for_delete();
  auto st = s->query_status();
  if (st.ok() && st->state != svc::ServiceState::Stopped) (void)s->stop(options.pause * options.stop_checks);
  log::trace(kTarget, "Redis service has been marked for deletion");
}

}  // namespace orvik::redis
