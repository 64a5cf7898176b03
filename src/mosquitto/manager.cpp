#include "mosquitto/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/path_text.h"
#include "logging/log.h"
#include "net/tcp_connect.h"
#include "platform/paths.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;

namespace {

component::DaemonNames broker_names() {
  return {.component = "mosquitto", .package = "mosquitto_2.0.17.tar.gz", .service = kServiceName,
          .default_port = 1883, .service_title = "Mosquitto", .service_noun = "broker service",
          .service_removed = "Broker service has been marked for deletion", .linux_server = "sbin/mosquitto",
          .linux_launch = "mosquitto as a daemon", .firewall_rule = "firewall rule for port $port",
          .start_failed = "Failed to \n" + std::string(24, ' ') + "start broker service ",
          .pid_unreadable = "cannot get pid from pid file. Check log file for details",
          .stop_outlives_failed_query = true};
}

// "a.b.c.d:port" or "[v6]:port", numeric only (names are not resolved).
bool parse_socket_address(const std::string& text, sockaddr_storage& out, socklen_t& len, std::string& why) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port";
    return false;
  }
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    why = "invalid port";
    return false;
  }
  std::memset(&out, 0, sizeof out);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      why = "invalid IPv6 address";
      return false;
    }
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
    why = "invalid socket address syntax";
    return false;
  }
  len = sizeof(sockaddr_in);
  return true;
}

// A TCP connection attempt bounded by the time-out; the error text when it fails.
std::optional<std::string> try_connect(const sockaddr_storage& addr, socklen_t len, std::chrono::milliseconds limit) {
  auto st = net::tcp_connect(reinterpret_cast<const sockaddr&>(addr), len, limit);
  if (st.ok()) return std::nullopt;
  return st.error().os_code != 0 ? std::string(std::strerror(st.error().os_code)) : st.error().message;
}

}  // namespace

MQTTInstance::MQTTInstance(const fs::path& root, MosquittoOptions options)
    : ConfiguredDaemon(root, broker_names(), options),
      vc_redist_(root, options.os),
      connect_timeout_(options.connect_timeout) {}

MosquittoConfig MQTTInstance::default_config() {
  MosquittoConfig c;
  c.host = "0.0.0.0";
  c.port = 1883;
  c.dbhost = "127.0.0.1";
  c.dbport = 5550;
  orvikconfig::default_db_credentials().fill(c);
  return c;
}

std::optional<fs::path> MQTTInstance::windows_server() const {
  return assets_dir() / platform::paths::exe_name("mosquitto");
}

std::vector<std::string> MQTTInstance::linux_arguments() const {
  return {"-c", runtime_conf_path().string(), "-d"};
}

bool MQTTInstance::binary_available() {
  if (os() == SupportedOsType::NotSupported) return false;
  const bool windows = os() == SupportedOsType::Windows;
  const fs::path program = windows ? *windows_server() : linux_server_path();
  if (!file_system::exists_or_err(program).ok()) return false;
  return probe(windows ? component::Form::Windows : component::Form::Linux, program, {"-h"}).ok();
}

bool MQTTInstance::is_port_listening() {
  std::string host = config() ? config()->host : "0.0.0.0";
  std::int64_t port = this->port();
  // The broker binds "::" for IPv6 only on this platform: after 127.0.0.1 the IPv6 loopback is asked too.
  bool any_v6 = host == "::";
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  std::string text = host + ":" + std::to_string(port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string why;
  if (!parse_socket_address(text, addr, len, why)) {
    log::warn(kTarget, "mosquitto: manager: is_port_listening: invalid address {} ({})", text, why);
    return false;
  }
  auto err = try_connect(addr, len, connect_timeout_);
  if (err && any_v6) {
    std::string v6 = "[::1]:" + std::to_string(port);
    if (parse_socket_address(v6, addr, len, why) && !try_connect(addr, len, connect_timeout_)) {
      text = v6;
      err.reset();
    }
  }
  if (err) {
    log::trace(kTarget, "mosquitto: manager: is_port_listening: {} not listening ({})", text, *err);
    return false;
  }
  log::trace(kTarget, "mosquitto: manager: is_port_listening: {} is accepting connections", text);
  return true;
}

ComponentState MQTTInstance::check_status() {
  if (!binary_available()) {
    log::error(kTarget, "mosquitto: manager: check_status: mosquitto binary not available.");
    set_state(ComponentState::Uninitialized);
    return state();
  }
  log::trace(kTarget, "mosquitto: manager: check_status: found mosquitto binary.");
  // A listener of another program on the port is not ours running.
  set_state(is_port_listening() && listener_is_ours() ? ComponentState::Running : ComponentState::Stopped);
  return state();
}

}  // namespace orvik::mosquitto
