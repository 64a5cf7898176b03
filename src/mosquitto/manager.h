// The stack's MQTT broker (Mosquitto): package and authentication plug-in, configuration file, the
// "OrvikBROKER" service and MOSQUITTO_DIR, the listener probe and removal (log target
// orvik_bus::mosquitto::manager). The life cycle is the shared daemon component's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "component/daemon.h"
#include "dependency/vcredist.h"
#include "orvikconfig/config.h"

namespace orvik::mosquitto {

inline constexpr const char* kTarget = "orvik_bus::mosquitto::manager";
inline constexpr const char* kServiceName = "OrvikBROKER";
inline constexpr const char* kServiceDescription = "Orvik Broker service from Orvik Technologies";
inline constexpr const char* kDirValue = "MOSQUITTO_DIR";

using orvikconfig::MosquittoConfig;

struct MosquittoOptions : component::DaemonOptions {
  // Each connection attempt of the listener probe.
  std::chrono::milliseconds connect_timeout{1000};
};

class MQTTInstance : public component::ConfiguredDaemon<MosquittoConfig> {
 public:
  explicit MQTTInstance(const std::filesystem::path& root, MosquittoOptions options = {});

  static MosquittoConfig default_config();

  // Uninitialized when the broker program cannot be started; else Running when its port accepts a
  // connection, Stopped otherwise.
  ComponentState check_status() override;
  bool binary_available();
  // A TCP connection to the configured host, resolved, each of its addresses tried ("0.0.0.0" and "::" are
  // asked on loopback); a host the value check refuses is never asked.
  bool is_port_listening();

  // The section (without one: the defaults) as mosquitto.conf and its plug-in take it.
  Status check_configuration(const std::optional<MosquittoConfig>& section) const override;
  // The validate step itself: every value as mosquitto.conf, the broker (its host must be one it can bind
  // here) and the plug-in take it. Given the section in force `before` a change, a host the change keeps is
  // checked for its form only (component::check_values).
  static Status check_section(const MosquittoConfig& section, const MosquittoConfig* before = nullptr);
  // From conf/mosquitto/mosquitto.conf (without a section: the defaults) with the plug-in in the runtime
  // directory.
  Status prepare_configurations(const std::optional<MosquittoConfig>& section) override;
  // The Windows form also needs the VC runtime next to the programs, and registers the service.
  Status windows_prepare() override;
  Status linux_prepare() override;

  // The service registration (created, or changed keeping its description) and the machine value.
  Status install_mosquitto_service(const std::filesystem::path& asset_dir);
  Result<std::string> expected_mosquitto_dir() const;
  Status set_system_env_var();
  // Rewrites MOSQUITTO_DIR unless it names the runtime directory already (which it creates).
  Status ensure_mosquitto_dir_env();

  const std::string& plugin_name() const { return plugin_name_; }

 protected:
  std::optional<std::filesystem::path> windows_server() const override;
  std::vector<std::string> linux_arguments() const override;
  Status check_service_environment() override { return ensure_mosquitto_dir_env(); }
  Status remove_service() override;
  std::filesystem::path reinit_dir() const override { return runtime_dir(); }
  Status prepare_runtime() override;
  // The plug-in and (Windows form) the runtime libraries.
  Status fetch_dependencies() override;
  // The registered command line names the runtime directory through this value.
  Status windows_registration() override { return set_system_env_var(); }

 private:
  Status fetch_plugin() const;

  dependency::VcRedist vc_redist_;
  std::string plugin_name_ = "bramel-go-auth_2.0.17.dll";
  std::chrono::milliseconds connect_timeout_;
};

}  // namespace orvik::mosquitto
