// Secrets never reach a log line in clear: this is the one mask used everywhere.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

inline constexpr const char* kMask = "********";

// The mask for any secret value (empty secrets are shown as empty, so "no password" stays visible).
inline std::string mask(std::string_view secret) { return secret.empty() ? std::string() : std::string(kMask); }

// Names of configuration fields whose values are secrets.
inline bool is_secret_field(std::string_view field) {
  return field == "password" || field == "dbpassword" || field == "ota_token";
}

}  // namespace orvik
