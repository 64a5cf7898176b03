// The station's wire records: the poll request we send, the answer it gives (strictly decoded) and the table
// of commands that become requests to our own control API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/io_error.h"

namespace orvik::station {

struct StationActionResult {
  std::string action_id;
  bool ok = false;
  std::string output;
  bool operator==(const StationActionResult&) const = default;
};

struct StationPollRequest {
  std::string uuid;
  std::string name;
  std::optional<StationActionResult> result;
};

struct StationAction {
  std::string id;
  std::string command;
  nlohmann::json params;  // null when absent
};

struct StationPollResponse {
  std::optional<StationAction> action;
};

// Compact JSON, keys in the order uuid, name, result; `result` left out when there is none.
std::string encode_poll_request(const StationPollRequest& request);
// Strict decoding: a repeated key, a missing required key, a wrong type, an empty body or garbage fail with a
// text that names the fault ("error decoding response body: ..."; the body's bytes are never quoted).
Result<StationPollResponse> decode_poll_response(std::string_view body);
// The decoding error text for `why`.
std::string decoding_error(const std::string& why);

// Trimmed, ASCII letters lower-cased.
std::string normalise_command(std::string_view command);
// The control API request body for a command: `params` when an object (else {}) with the command's defaults
// added for absent keys.
nlohmann::json params_to_body(std::string_view command, const nlohmann::json& params);

// A POST to our own control API.
struct ControlRequest {
  std::string path;                   // "/status"
  std::optional<std::string> body;  // compact JSON; none: the request carries no body at all
};
// The control request a (normalised) command becomes; none when the control API has no such command.
std::optional<ControlRequest> control_request(std::string_view command, const nlohmann::json& params);

}  // namespace orvik::station
