// JSON written from outside text (paths, names, log lines, answers of other programs): nlohmann's writer
// throws on a string that is not UTF-8, and an uncaught throw ends the program. This writer never throws:
// invalid bytes become U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvik {

// The value's JSON text: compact when `indent` is negative, else pretty with that many spaces per level.
template <typename Json>
std::string json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvik
