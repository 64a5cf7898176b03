/*
 * Checks and probes the broker for the shared daemon component. The constructor gives the
 * ConfiguredDaemon base the broker's names and its options, and keeps the per-attempt connect
 * timeout for the listener probe. check_status runs two checks in turn: first whether the broker
 * program exists and answers "-h", and only then whether our listener accepts a TCP connection.
 * is_port_listening first checks the configured host and port, then turns the host into the
 * loopback addresses to ask, resolves every one of them and tries each address in turn.
 */
#include "mosquitto/manager.h"

#include <cstring>
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"
#include "component/values.h"
#include "logging/log.h"
#include "net/tcp_connect.h"
#include "platform/paths.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;

namespace {

// These names go to the ConfiguredDaemon base from the constructor; the 1883 here is the same port
// default_config() sets.
component::DaemonNames broker_names() {
  return {.component = "mosquitto", .package = "mosquitto_2.0.17.tar.gz", .service = kServiceName,
          .default_port = 1883, .service_title = "Mosquitto", .service_noun = "broker service",
          .service_removed = "Broker service has been marked for deletion", .linux_server = "sbin/mosquitto",
          .linux_launch = "mosquitto as a daemon", .firewall_rule = "firewall rule for port $port",
          .start_failed = "Failed to \n" + std::string(24, ' ') + "start broker service ",
          .pid_unreadable = "cannot get pid from pid file. Check log file for details",
          .stop_outlives_failed_query = true};
}

// The hosts the probe asks for the configured one: a wildcard is asked on loopback. The broker binds "::" for
// IPv6 only on this platform, so for it the IPv6 loopback is asked after 127.0.0.1.
std::vector<std::string> asked_hosts(const std::string& host) {
  if (host == "0.0.0.0") return {"127.0.0.1"};
  if (host == "::") return {"127.0.0.1", "::1"};
  return {host};
}

// Why a failed connection attempt failed, as the log shows it.
std::string failure_text(const IoError& e) { return e.os_code != 0 ? std::string(std::strerror(e.os_code)) : e.message; }

}  // namespace

// options go to the base whole, and also supply the OS for the runtime libraries and the probe's
// timeout, which is copied here.
MQTTInstance::MQTTInstance(const fs::path& root, MosquittoOptions options)
    : ConfiguredDaemon(root, broker_names(), options),
      vc_redist_(root, options.os),
      connect_timeout_(options.connect_timeout) {}

// These are the values check_configuration and prepare_configurations use when no section is
// given; the database user, name and password come from the shared default credentials.
MosquittoConfig MQTTInstance::default_config() {
  MosquittoConfig c;
  c.host = "0.0.0.0";
  c.port = 1883;
  c.dbhost = "127.0.0.1";
  c.dbport = 5550;
  orvikconfig::default_db_credentials().fill(c);
  return c;
}

// Always returns a path, so binary_available can dereference it without checking.
std::optional<fs::path> MQTTInstance::windows_server() const {
  return assets_dir() / platform::paths::exe_name("mosquitto");
}

// mosquitto's own flags: read the generated mosquitto.conf in the runtime directory, and run in
// the background.
std::vector<std::string> MQTTInstance::linux_arguments() const {
  return {"-c", runtime_conf_path().string(), "-d"};
}

// False on an unsupported OS, when the program file is missing, or when running it with "-h"
// fails; the file check comes first, so a missing file is never run.
bool MQTTInstance::binary_available() {
  if (os() == SupportedOsType::NotSupported) return false;
  const bool windows = os() == SupportedOsType::Windows;
  const fs::path program = windows ? *windows_server() : linux_server_path();
  if (!file_system::exists_or_err(program).ok()) return false;
  return probe(windows ? component::Form::Windows : component::Form::Linux, program, {"-h"}).ok();
}

bool MQTTInstance::is_port_listening() {
  const std::string host = config() ? config()->host : "0.0.0.0";
  const std::int64_t port = this->port();
  const std::vector<std::string> asked = asked_hosts(host);
  const std::string text = net::address_text(asked.front(), port);
  const auto invalid = [&](const std::string& why) {
    log::warn(kTarget, "mosquitto: manager: is_port_listening: invalid address {} ({})", text, why);
    return false;
  };
  // The range check must come before the uint16_t cast below; otherwise a port such as 70000 would
  // wrap round to a different port.
  if (!text::port_in_range(port)) return invalid("invalid port");
  // What the value check refuses is no host the broker could have bound.
  if (std::string why = component::value_problem(component::ValueKind::Host, host); !why.empty())
    return invalid("host " + why);
  // The addresses of all asked hosts are collected in order, so IPv4 loopback is tried before ::1;
  // if any asked host fails to resolve, the whole probe is reported as an invalid address.
  std::vector<net::SocketAddress> addresses;
  for (const std::string& h : asked) {
    auto found = net::resolve_tcp(h, static_cast<std::uint16_t>(port));
    if (!found.ok()) return invalid(found.error().text());
    addresses.insert(addresses.end(), found->begin(), found->end());
  }
  // Each address is tried in turn, and each attempt is limited by connect_timeout_; a success ends
  // the search.
  auto accepted = net::tcp_connect_first(addresses, connect_timeout_);
  if (!accepted.ok()) {
    log::trace(kTarget, "mosquitto: manager: is_port_listening: {} not listening ({})", text,
               failure_text(accepted.error()));
    return false;
  }
  log::trace(kTarget, "mosquitto: manager: is_port_listening: {} is accepting connections", *accepted);
  return true;
}

// The new state is stored with set_state before it is returned, so state() gives the same answer
// afterwards.
ComponentState MQTTInstance::check_status() {
  if (!binary_available()) {
    log::error(kTarget, "mosquitto: manager: check_status: mosquitto binary not available.");
    set_state(ComponentState::Uninitialized);
    return state();
  }
  log::trace(kTarget, "mosquitto: manager: check_status: found mosquitto binary.");
  // Only our listener is connected to: another program on the port is neither reached nor ours running.
  set_state(listener_is_ours() && is_port_listening() ? ComponentState::Running : ComponentState::Stopped);
  return state();
}

}  // namespace orvik::mosquitto
