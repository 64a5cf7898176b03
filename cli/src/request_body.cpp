/*
 * Builds each control-API request body as an ordered JSON object serialized by json_text, so keys
 * come out in the order each initializer lists them. Two helpers decide when a modify field counts
 * as secret and mask the password inside a reinitialization answer.
 */
#include "request_body.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/secret.h"
#include "common/text.h"

namespace orvik::cli::body {
namespace {

using Json = nlohmann::ordered_json;

// Texts are checked UTF-8 on the command line; were one not, its invalid bytes would be replaced.
Result<std::string> compact(const Json& j) { return json_text(j); }

// An absent text still writes its key, with null, unlike `lines` in logs, which drops the key.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<std::string> named(const std::string& name) { return compact({{"name", name}}); }

Result<std::string> start(const std::string& name, bool verbose) {
  return compact({{"name", name}, {"verbose", verbose}});
}

Result<std::string> modify(const std::string& name, const std::string& field, const std::string& value) {
  return compact({{"name", name}, {"field", field}, {"value", value}});
}

Result<std::string> reconfigure(const std::string& name, const std::optional<std::string>& file_path) {
  return compact({{"name", name}, {"file_path", optional_text(file_path)}});
}

Result<std::string> reinit(const std::string& name, const std::optional<std::string>& version, bool force,
                           bool purge) {
  return compact({{"name", name}, {"version", optional_text(version)}, {"force", force}, {"purge", purge}});
}

Result<std::string> logs(const std::string& name, std::optional<std::uint64_t> lines) {
  Json j = {{"name", name}};
  // With lines set to 50 the body is {"name":...,"lines":50}; without it only the name is sent.
  if (lines) j["lines"] = *lines;
  return compact(j);
}

bool secret_field(std::string_view field) {
  // " DB_Password " becomes "db_password", which contains "password", so the field is secret.
  const std::string lower = text::ascii_lower(text::trim(field));
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos;
}

std::string masked_credentials(const std::string& answer) {
  constexpr std::string_view prefix = "{credentials: ";
  // rfind at position 0 tests the prefix; "{credentials: abc}" masks "abc" and rewraps it, while
  // "{credentials: }" masks an empty text.
  if (answer.rfind(prefix, 0) != 0 || answer.size() < prefix.size() + 1 || answer.back() != '}') return answer;
  return std::string(prefix) + mask(answer.substr(prefix.size(), answer.size() - prefix.size() - 1)) + "}";
}

}  // namespace orvik::cli::body
