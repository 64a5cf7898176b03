// The JSON bodies the client sends to the control API (compact, keys in the order the service declares
// them, texts with JSON escapes) and the masked forms its log shows instead of secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::cli::body {

// {"name":...}: the body of /status, /stop and /uninstall.
Result<std::string> named(const std::string& name);
Result<std::string> start(const std::string& name, bool verbose);
Result<std::string> modify(const std::string& name, const std::string& field, const std::string& value);
// `file_path` is written as null when absent.
Result<std::string> reconfigure(const std::string& name, const std::optional<std::string>& file_path);
// `version` is written as null when absent.
Result<std::string> reinit(const std::string& name, const std::optional<std::string>& version, bool force,
                           bool purge);
// `lines` is left out when absent, so the service applies its default.
Result<std::string> logs(const std::string& name, std::optional<std::uint64_t> lines);

// Whether a modify field is treated as secret: trimmed and lower-cased, it contains "password" or "token"
// (a mistyped secret field must not reach the log either).
bool secret_field(std::string_view field);

// The PostgreSQL reinitialization answer "{credentials: <password>}" with the password masked; any other
// answer unchanged.
std::string masked_credentials(const std::string& answer);

}  // namespace orvik::cli::body
