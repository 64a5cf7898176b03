// The one-text records the client reads from its peers (the service's ErrorResponseBody, the update
// service's version answer): a JSON object holding the key once with a text value (other keys ignored), or
// a JSON array holding just that text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::cli {

// The text, or nothing when the document is not such a record.
std::optional<std::string> one_text_field(const std::string& json, std::string_view key);

}  // namespace orvik::cli
