/*
 * Builds the Redis component on the shared daemon base from a fixed table of names, and picks the
 * section that applies: the one given, the one in force, or the defaults. It also turns paths into
 * the form redis.conf takes. check_status first looks for the server program, then runs self_test.
 * self_test checks that the configured port's listener is ours before it runs redis-cli PING, and
 * the stored state follows from that result.
 */
#include "redis/manager.h"

#include <system_error>

#include "common/text.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/probe.h"
#include "platform/process.h"

namespace orvik::redis {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// The names and fixed values the shared daemon base uses for packages, services, messages and the
// Linux launch; pid_trim_blanks makes the pid file's contents be read with blanks trimmed.
component::DaemonNames redis_names() {
  return {.component = "redis", .package = "redis-8.10.2.zip", .service = kServiceName, .default_port = 6379,
          .service_title = "Redis", .service_noun = "redis service",
          .service_removed = "Redis service has been marked for deletion", .linux_server = "bin/redis-server",
          .linux_launch = "redis-server", .firewall_rule = "firewall rule for redis port",
          .start_failed = "Failed to start redis service ",
          .pid_unreadable = "cannot get pid from pid file. Check log file for details.", .pid_trim_blanks = true};
}

}  // namespace

RedisInstance::RedisInstance(const fs::path& root, RedisOptions options)
    : ConfiguredDaemon(root, redis_names(), options) {}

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
  if (config()) return *config();
  return default_redis_config();
}

// When fs::absolute fails, the given path is kept as it is, without normalising. Backslashes
// become forward slashes, so C:\orvik\run\data gives C:/orvik/run/data.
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
  return find_asset_file(assets_dir(), platform::paths::exe_name("redis-server"));
}

// A missing server program means Uninitialized, without any connection attempt. Otherwise the
// state is Running or Stopped depending on self_test.
ComponentState RedisInstance::check_status() {
  std::optional<fs::path> server =
      os() == SupportedOsType::Windows ? windows_server_path() : std::optional<fs::path>(linux_server_path());
  if (!server || !text::exists_quiet(*server)) {
    log::error(kTarget, "redis: manager: check_status: redis-server not found.");
    set_state(ComponentState::Uninitialized);
    return state();
  }
  // The test asks only our server: another program on the port is neither asked nor ours running.
  Status st = self_test();
  if (st.ok()) {
    set_state(ComponentState::Running);
  } else {
    log::trace(kTarget, "redis: manager: check_status: redis is not reachable {}", st.error().debug());
    set_state(ComponentState::Stopped);
  }
  return state();
}

Status RedisInstance::self_test() {
  // The listener check keeps its error kind, so a caller can still tell "nobody listens" apart
  // from "another program listens".
  if (Status ours = check_listener_ours(); !ours.ok())
    return IoError(ours.error().kind, "redis: manager: self_test: " + ours.error().text());
  RedisConfig c = resolved_config(std::nullopt);
  std::string host = c.host == "0.0.0.0" ? "127.0.0.1" : c.host;
  proc::SpawnOptions o;
  if (os() == SupportedOsType::Windows) {
    auto cli = find_asset_file(assets_dir(), platform::paths::exe_name("redis-cli"));
    if (!cli) return IoError(IoErrorKind::NotFound, "redis: manager: self_test: redis-cli.exe not found");
    o = asset_program(*cli);
  } else {
    o = local_program(local_dir() / "bin/redis-cli");
  }
  o.args = {"-h", host, "-p", std::to_string(c.port)};
  // The password travels in the environment, never on the command line where other users can read it.
  if (!c.password.empty())
    o.env_set["REDISCLI_AUTH"] = c.password;
  else
    o.env_remove.push_back("REDISCLI_AUTH");
  o.args.push_back("PING");
  o.capture_cap = platform::kCheckOutputCap;
  auto out = proc::run(o, options().program_limit);
  if (!out.ok())
    return io_error(out.error().kind, "redis: manager: self_test: " + out.error().debug());
  // Both a successful exit and "PONG" in stdout are required; a successful exit without PONG still
  // fails, and both outputs are shown in the error.
  if (out->status.success() && text::lossy_text(out->stdout_text).find("PONG") != std::string::npos) return Ok();
  return IoError(IoErrorKind::Other, "redis: manager: self_test: PING failed stdout=" +
                                         proc::shown_output(out->stdout_text) +
                                         " stderr=" + proc::shown_output(out->stderr_text));
}

}  // namespace orvik::redis
