// The station poller: posts this station's identity to the remote station endpoint, runs the action it
// answers with through our own control API on 127.0.0.1 (or renames the station) and reports the result.
// The records are in station/wire.h, the HTTP exchanges in station/exchange.h; this is the polling task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "station/identity.h"

namespace orvik::station {

inline constexpr const char* kPollerTarget = "orvik_bus::station::poller";

struct PollerOptions {
  std::chrono::milliseconds period{std::chrono::seconds(30)};
  std::chrono::milliseconds http_timeout{std::chrono::seconds(60)};
  std::size_t max_body_bytes = 1 << 20;         // longer station answers are refused
  std::size_t max_local_body_bytes = 16 << 20;  // longer control API answers are refused
  // The CAs trusted for the station instead of the system's store (tests bring their own); none: the
  // system's store.
  std::optional<std::string> ca_file;
  // Waits until `due` (steady clock) or until `stop` is set; returns false when stopped. Empty: a real wait.
  std::function<bool(std::chrono::steady_clock::time_point due, const std::atomic<bool>& stop)> wait_until;
  // The clock that the schedule is laid out on. Empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Asked before the first tick, again after short pauses, until it holds or the poller stops: the task
  // gets its first turn only then. Empty: the first tick is due at once.
  std::function<bool()> ready;
};

class StationPoller {
 public:
  StationPoller(std::filesystem::path runtime_dir, std::string station_url, std::uint16_t port,
                PollerOptions options = {});
  ~StationPoller();  // stops and joins
  StationPoller(const StationPoller&) = delete;
  StationPoller& operator=(const StationPoller&) = delete;

  // Loads the identity and starts the task; false (logged) when the identity cannot be loaded.
  bool start();
  // Asks the task to end, interrupting its wait or transfer, and joins it.
  void stop();

  bool running() const;
  StationIdentity identity() const;
  const std::string& station_url() const { return url_; }

  struct State;

 private:
  std::filesystem::path dir_;
  std::string url_;
  std::uint16_t port_;
  PollerOptions options_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Start-up's call: starts a poller that lives until the process ends; every failure is logged. Called before
// the control API is bound, it gets its first turn once this process listens on `port` (its local requests
// need the control API; a start-up that fails to bind never polls).
void spawn_station_poller(const std::filesystem::path& runtime_dir, const std::string& station_url,
                          std::uint16_t port);
void spawn_station_poller(const std::filesystem::path& runtime_dir, const std::string& station_url,
                          std::uint16_t port, PollerOptions options);

}  // namespace orvik::station
