// The answers the HTTP layer writes itself: the texts of a refused body (409) and the bytes of any answer
// on the wire.
//
// Pure functions; callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_server.h"

namespace orvik::api {

// Requests one connection carries before it closes; the Keep-Alive header announces it.
inline constexpr std::size_t kMaxRequestsPerConnection = 1000;

// The payload fault of a refused body.
struct PayloadError {
  enum class Kind { ContentType, OverflowKnownLength, Overflow, Incomplete, EncodingCorrupted, TimedOut, Deserialize };
  Kind kind;
  std::uint64_t length = 0;
  JsonError json;

  explicit PayloadError(Kind k, std::uint64_t declared = 0, JsonError e = {})
      : kind(k), length(declared), json(std::move(e)) {}

  // The text of the answer's ErrorResponseBody.
  std::string text() const;
  // The form logged at info.
  std::string debug() const;
};

// 409 with the fault's text; the fault is logged at info.
ApiResponse refuse(const PayloadError& err);

// An answer with the status and an empty body.
ApiResponse bare(int status);

// The Keep-Alive header's value for a connection that waits `keep_alive` for its next request.
std::string keep_alive_value(std::chrono::milliseconds keep_alive);

// The head of an answer on the wire: the status line and our few headers in a fixed order, up to the blank
// line; the body follows it as it is.
std::string wire_head(const ApiResponse& answer, bool close, std::string_view keep_alive);
// The head and the body in one piece, for an answer that is built once and sent many times.
std::string wire_bytes(const ApiResponse& answer, bool close, std::string_view keep_alive);

}  // namespace orvik::api
