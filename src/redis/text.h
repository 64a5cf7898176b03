// The Redis configuration file's own quoting.
#pragma once

#include <string>
#include <string_view>

namespace orvik::redis {

// A value as one argument of a Redis configuration line: between double quotes, backslash and double quote
// escaped, control characters as \n, \r, \t or \xHH.
std::string quoted_argument(std::string_view value);

}  // namespace orvik::redis
