// The station poller's HTTP exchanges over one client: the poll to the station and the requests to our own
// control API on 127.0.0.1. Redirects are not followed; the station must be https (loopback excepted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "net/http_client.h"
#include "station/wire.h"

namespace orvik::station {

struct ExchangeOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // each whole exchange
  std::size_t max_station_body = 1 << 20;                       // longer station answers are refused
  std::size_t max_local_body = 16 << 20;                        // longer control API answers are refused
  // The CAs trusted for the station instead of the system's store (net::Request::ca_file).
  std::optional<std::string> ca_file;
};

// What a carried-out action came to: its output, or the failure text.
struct ActionOutcome {
  bool ok = false;
  std::string output;
};

class StationExchanges {
 public:
  // `stop` ends a transfer in flight ("the station poller is stopping"); it must outlive this object.
  StationExchanges(std::string station_url, std::uint16_t local_port, ExchangeOptions options,
                   const std::atomic<bool>& stop);

  // False when the HTTP client could not be created.
  bool ready() const { return client_.ready(); }

  // Posts one request to the station and decodes its answer. The error text is fit for the log: an answer
  // body in it is masked, since it may echo secrets.
  Result<StationPollResponse> poll(const StationPollRequest& request);

  // Sends a control request to our own API: the answer text ("ok" when empty) or the failure text.
  ActionOutcome control(const ControlRequest& request);

 private:
  struct Answer {
    int status = 0;
    std::string body;
    std::optional<std::string> refused;  // why the body was refused ("the answer is longer than ...")
  };
  Result<Answer> post(const std::string& url, const std::optional<std::string>& body, std::size_t limit);

  std::string station_url_;
  std::uint16_t local_port_;
  ExchangeOptions options_;
  const std::atomic<bool>& stop_;
  net::Client client_;
};

}  // namespace orvik::station
