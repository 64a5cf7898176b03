// Text helpers of the configuration file writer and of program output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::redis {

// A value as one argument of a Redis configuration line: between double quotes, backslash and double quote
// escaped, control characters as \n, \r, \t or \xHH.
std::string quoted_argument(std::string_view value);

// Replaces the placeholders in one pass from left to right: at each position the first pattern (in table
// order) that starts there is replaced; inserted values are never looked at again.
struct Replacement {
  std::string pattern;
  std::string value;
};
std::string replace_placeholders(std::string_view text, const std::vector<Replacement>& table);

// Whether the text holds a control character (codes 0-31 and 127).
bool has_control_character(std::string_view text);

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace orvik::redis
