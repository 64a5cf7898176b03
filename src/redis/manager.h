// The Redis server of the stack: package, configuration file, the "OrvikREDIS" service (registered by the
// package's wrapper, or like it when we are root), the liveness client and removal (log target
// orvik_bus::redis::manager). The life cycle is the shared daemon component's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "component/daemon.h"
#include "orvikconfig/config.h"

namespace orvik::redis {

inline constexpr const char* kTarget = "orvik_bus::redis::manager";
inline constexpr const char* kServiceName = "OrvikREDIS";

using orvikconfig::RedisConfig;
using RedisOptions = component::DaemonOptions;

class RedisInstance : public component::ConfiguredDaemon<RedisConfig> {
 public:
  explicit RedisInstance(const std::filesystem::path& root, RedisOptions options = {});

  // Uninitialized without the server program; else Running when redis-cli gets PONG, Stopped otherwise.
  ComponentState check_status() override;
  // PING through the package's redis-cli, the password in the environment.
  Status self_test();
  // The section (without one: the one in force or the defaults) as redis.conf and redis-cli take it.
  Status check_configuration(const std::optional<RedisConfig>& section) const override;
  // The validate step itself: every value as redis.conf, the server (its host must be one it can bind here)
  // and redis-cli take it, and the version as a package version. Given the section in force `before` a
  // change, a host the change keeps is checked for its form only (component::check_values).
  static Status check_section(const RedisConfig& section, const RedisConfig* before = nullptr);
  // From conf/redis/redis.conf; without a section, from the one in force or the defaults.
  Status prepare_configurations(const std::optional<RedisConfig>& section) override;
  // Also the service wrapper must be there.
  Status windows_prepare() override;
  Status linux_prepare() override;
  // Registers the service through the package's wrapper (RedisService install ...); run by root, without
  // running the wrapper: the same registration, made directly, runs the server as the component account.
  Status install_redis_service();
  // Removes it through the wrapper (not run by root); without one, the registration is marked for deletion
  // directly. Failures are logged only.
  void uninstall_redis_service();

  RedisConfig resolved_config(const std::optional<RedisConfig>& section) const;
  static RedisConfig default_redis_config();
  // An absolute, normalised path with forward slashes, as redis.conf wants it.
  static std::string conf_path_string(const std::filesystem::path& path);
  // The file in the directory or in one of its direct subdirectories.
  static std::optional<std::filesystem::path> find_asset_file(const std::filesystem::path& dir,
                                                              std::string_view name);
  static std::filesystem::path strip_windows_unc(const std::filesystem::path& path);

  std::filesystem::path data_location() const { return runtime_dir() / "data"; }
  std::optional<std::filesystem::path> windows_server_path() const;

 protected:
  std::optional<std::filesystem::path> windows_server() const override { return windows_server_path(); }
  std::vector<std::string> linux_arguments() const override { return {runtime_conf_path().string()}; }
  // The registration carries the port.
  Status configuration_written() override;
  Status remove_service() override;
  std::filesystem::path reinit_dir() const override { return data_location(); }
  Status prepare_runtime() override;
  Status windows_registration() override { return install_redis_service(); }

 private:
  Status register_service_as_account(const std::filesystem::path& wrapper, const std::string& conf,
                                     const std::string& data);
};

}  // namespace orvik::redis
