// The Redis server of the stack: package, configuration file, the "OrvikREDIS" service, status and removal
// (log target orvik_bus::redis::manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "component/pid_file.h"
#include "orvikconfig/config.h"
#include "platform/services.h"
#include "utils/os_release.h"
#include "component/state.h"

namespace orvik::redis {

inline constexpr const char* kTarget = "orvik_bus::redis::manager";
inline constexpr const char* kServiceName = "OrvikREDIS";
inline constexpr const char* kStartArgument = "Started by OrvikBUS";

using orvikconfig::RedisConfig;

// The bounded waits: the service start wait, the stop checks and the Linux pid-file wait.
struct RedisOptions {
  int start_attempts = 30;
  int stop_checks = 16;
  std::chrono::milliseconds pause{1000};
};

class RedisInstance {
 public:
  explicit RedisInstance(const std::filesystem::path& root, RedisOptions options = {},
                         SupportedOsType os = SupportedOsType::Windows);

  std::filesystem::path base_dir;
  std::filesystem::path assets_dir;
  std::filesystem::path runtime_dir;
  std::optional<RedisConfig> config;
  std::string package_name = "redis-8.10.2.zip";
  SupportedOsType os = SupportedOsType::Windows;
  ComponentState state = ComponentState::Uninitialized;
  std::optional<std::uint64_t> pid;
  RedisOptions options;

  // Running, Stopped or Uninitialized (also stored).
  ComponentState check_status();
  Status start();
  Status stop();
  Status self_test();
  void update_configuration(const RedisConfig& section);
  Status linux_start();
  Status uninstall();
  Result<std::string> logs();
  RedisConfig resolved_config(const std::optional<RedisConfig>& section) const;
  static std::string conf_path_string(const std::filesystem::path& path);
  static RedisConfig default_redis_config();

  // Installation and configuration file.
  Status reconfigure(const std::optional<RedisConfig>& section);
  Status prepare_configurations(const std::optional<RedisConfig>& section);
  Status windows_prepare();
  Status linux_prepare();
  Status reinitialized(bool force, bool purge);
  Status reset_and_prepare(bool purge);
  Status prepare();

  // The service.
  static std::optional<std::filesystem::path> find_asset_file(const std::filesystem::path& dir,
                                                              std::string_view name);
  static std::filesystem::path strip_windows_unc(const std::filesystem::path& path);
  static Result<platform::services::Service> get_redis_service();
  static Status start_redis_service();
  Status wait_windows_redis_running();
  Status install_redis_service();
  void uninstall_redis_service();

  std::filesystem::path data_location() const { return runtime_dir / "data"; }
  std::filesystem::path runtime_log_path() const { return runtime_dir / "redis.log"; }
  std::filesystem::path runtime_pid_path() const { return runtime_dir / "redis.pid"; }
  std::filesystem::path runtime_conf_path() const { return runtime_dir / "redis.conf"; }
  std::filesystem::path linux_server_path() const { return assets_dir / "usr/local" / "bin/redis-server"; }
  std::optional<std::filesystem::path> windows_server_path() const;

 private:
  Status start_windows();
  Status start_linux();
  Status stop_windows();
  Status stop_linux();
  pid_file::Daemon pid_daemon() const;
  int effective_port() const;
};

}  // namespace orvik::redis
