/*
 * Builds the answers the HTTP layer writes on its own: the refusal texts and log forms of a bad
 * JSON body, an answer carrying only a status, and the raw HTTP/1.1 bytes of any ApiResponse.
 * refuse joins the two forms of a PayloadError: it logs debug() and answers with text(). wire_head
 * and wire_bytes serialise an answer, taking a Keep-Alive value built by keep_alive_value.
 */
#include "api/answers.h"

#include <boost/beast/http/status.hpp>

#include "logging/log.h"

namespace orvik::api {

namespace http = boost::beast::http;

// The text the client sees. Only OverflowKnownLength uses `length`, and only Deserialize uses
// `json`.
std::string PayloadError::text() const {
  switch (kind) {
    case Kind::ContentType: return "Content type error";
    case Kind::OverflowKnownLength:
      return "JSON payload (" + std::to_string(length) + " bytes) is larger than allowed (limit: " +
             std::to_string(kJsonBodyLimit) + " bytes).";
    case Kind::Overflow: return "JSON payload has exceeded limit (" + std::to_string(kJsonBodyLimit) + " bytes).";
    case Kind::Incomplete:
      return "Error that occur during reading payload: A payload reached EOF, but is not complete.";
    case Kind::EncodingCorrupted: return "Error that occur during reading payload: Can not decode content-encoding.";
    case Kind::TimedOut: return "Error that occur during reading payload: timed out";
    case Kind::Deserialize: return "Json deserialize error: " + json.text();
  }
  // Reached only when `kind` holds a value outside the enumerators, which yields an empty text.
  return {};
}

std::string PayloadError::debug() const {
  switch (kind) {
    case Kind::ContentType: return "ContentType";
    case Kind::OverflowKnownLength:
      return "OverflowKnownLength { length: " + std::to_string(length) + ", limit: " + std::to_string(kJsonBodyLimit) +
             " }";
    case Kind::Overflow: return "Overflow { limit: " + std::to_string(kJsonBodyLimit) + " }";
    case Kind::Incomplete: return "Payload(Incomplete)";
    case Kind::EncodingCorrupted: return "Payload(EncodingCorrupted)";
    case Kind::TimedOut: return "Payload(TimedOut)";
    case Kind::Deserialize: return "Deserialize(" + json.debug() + ")";
  }
  return {};
}

// The status is 409 for every kind: the client gets text(), while the log gets the more exact
// debug() form.
ApiResponse refuse(const PayloadError& err) {
  log::info(kApiLogTarget, "{}", err.debug());
  return error_response(409, err.text());
}

ApiResponse bare(int status) { return ApiResponse{status, {}, std::nullopt}; }

// Truncates to whole seconds, so 5500 ms gives "timeout=5, max=1000".
std::string keep_alive_value(std::chrono::milliseconds keep_alive) {
  return "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()) +
         ", max=" + std::to_string(kMaxRequestsPerConnection);
}

// Connection: close and Keep-Alive never both appear, and Content-Length is written even for an
// empty body. For example, bare(204) with `close` set gives the status line, "Connection: close",
// "Content-Length: 0" and the blank line.
std::string wire_head(const ApiResponse& answer, bool close, std::string_view keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.content_type) out += "Content-Type: " + *answer.content_type + "\r\n";
  if (!close) {
    out += "Keep-Alive: ";
    out += keep_alive;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string wire_bytes(const ApiResponse& answer, bool close, std::string_view keep_alive) {
  return wire_head(answer, close, keep_alive) + answer.body;
}

}  // namespace orvik::api
