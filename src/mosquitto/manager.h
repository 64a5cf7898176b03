// The stack's MQTT broker (Mosquitto): package and authentication plug-in, configuration file, the
// "OrvikBROKER" service and MOSQUITTO_DIR, status and removal (log target orvik_bus::mosquitto::manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "component/pid_file.h"
#include "dependency/vcredist.h"
#include "orvikconfig/config.h"
#include "platform/services.h"
#include "utils/os_release.h"
#include "component/state.h"

namespace orvik::mosquitto {

inline constexpr const char* kTarget = "orvik_bus::mosquitto::manager";
inline constexpr const char* kServiceName = "OrvikBROKER";
inline constexpr const char* kServiceDescription = "Orvik Broker service from Orvik Technologies";
inline constexpr const char* kStartArgument = "Started by OrvikBUS";
inline constexpr const char* kDirValue = "MOSQUITTO_DIR";

using orvikconfig::MosquittoConfig;

// The bounded waits: the service start wait (and the Linux pid-file wait), the stop checks, the TCP probe.
struct MosquittoOptions {
  int start_attempts = 30;
  int stop_checks = 16;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds connect_timeout{1000};
};

class MQTTInstance {
 public:
  explicit MQTTInstance(const std::filesystem::path& root, MosquittoOptions options = {},
                        SupportedOsType os = SupportedOsType::Windows);

  std::optional<std::uint64_t> pid;
  std::filesystem::path base_location;
  std::filesystem::path asset_location;
  std::filesystem::path runtime_location;
  dependency::VcRedist vc_redist;
  std::optional<MosquittoConfig> config;
  std::string package_name = "mosquitto_2.0.17.tar.gz";
  std::string plugin_name = "bramel-go-auth_2.0.17.dll";
  SupportedOsType os = SupportedOsType::Windows;
  ComponentState state = ComponentState::Uninitialized;
  MosquittoOptions options;

  static MosquittoConfig default_config();

  ComponentState check_status();
  bool binary_available();
  bool is_port_listening();
  Status start();
  Status stop();
  void update_configuration(const MosquittoConfig& section);
  Status linux_start();
  Status uninstall();
  Result<std::string> logs();

  // Installation and configuration file.
  Status reconfigure(const std::optional<MosquittoConfig>& section);
  Status prepare_configurations(const std::optional<MosquittoConfig>& section);
  Status windows_prepare();
  Status linux_prepare();
  Status reinitialized(bool force, bool purge);
  Status reset_and_prepare(bool purge);
  Status prepare();

  // The service and the environment value.
  static Result<platform::services::Service> get_broker_service();
  static Status start_broker_service();
  Status wait_windows_broker_running();
  Status install_mosquitto_service(const std::filesystem::path& asset_dir);
  Status uninstall_mosquitto_service();
  Result<std::string> expected_mosquitto_dir() const;
  Status set_system_env_var();
  Status ensure_mosquitto_dir_env();

  std::filesystem::path runtime_conf_path() const { return runtime_location / "mosquitto.conf"; }
  std::filesystem::path runtime_log_path() const { return runtime_location / "mosquitto.log"; }
  std::filesystem::path runtime_pid_path() const { return runtime_location / "mosquitto.pid"; }

  // The account the broker runs as: the service account when we are root (the broker would otherwise drop
  // to its own user, which cannot write into our directories), else none (our own).
  static std::string broker_account();
  // Gives the runtime directory and everything in it to that account.
  Status give_runtime_to_account() const;

 private:
  Status start_windows();
  Status start_linux();
  Status stop_windows();
  Status stop_linux();
  pid_file::Daemon pid_daemon() const;
  int effective_port() const { return config ? config->port : 1883; }
};

}  // namespace orvik::mosquitto
