/*
 * Quotes a value for a Redis configuration line byte by byte, escaping backslash, quote and
 * control bytes. Bytes from 128 up are not below 32, so UTF-8 sequences pass through unchanged.
 */
#include "redis/text.h"

#include <cstdio>

namespace orvik::redis {

std::string quoted_argument(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32 || c == 127) {
          char buf[5];
          // Byte 1 becomes \x01: four characters plus the terminator fill buf exactly.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvik::redis
