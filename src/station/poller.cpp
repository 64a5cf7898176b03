#include "station/poller.h"

namespace orvik::station {

struct StationPoller::State {};

std::string encode_poll_request(const StationPollRequest&) { return {}; }
Result<StationPollResponse> decode_poll_response(std::string_view) {
  return IoError(IoErrorKind::Unsupported, "not available yet");
}
std::string normalise_command(std::string_view c) { return std::string(c); }
nlohmann::json params_to_body(std::string_view, const nlohmann::json&) { return nlohmann::json::object(); }

StationPoller::StationPoller(std::filesystem::path runtime_dir, std::string station_url, std::uint16_t port,
                             PollerOptions options)
    : dir_(std::move(runtime_dir)), url_(std::move(station_url)), port_(port), options_(std::move(options)) {}
StationPoller::~StationPoller() { stop(); }
bool StationPoller::start() { return false; }
void StationPoller::stop() {}
bool StationPoller::running() const { return false; }
StationIdentity StationPoller::identity() const { return {}; }

void spawn_station_poller(const std::filesystem::path& d, const std::string& u, std::uint16_t p) {
  spawn_station_poller(d, u, p, PollerOptions{});
}
void spawn_station_poller(const std::filesystem::path&, const std::string&, std::uint16_t, PollerOptions) {}

}  // namespace orvik::station
