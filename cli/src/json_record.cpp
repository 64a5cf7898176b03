#include "json_record.h"

#include "common/json_read.h"

namespace orvik::cli {

std::optional<std::string> one_text_field(const std::string& json, std::string_view key) {
  using Json = nlohmann::json;
  // A name twice in one object is refused as it is read.
  const OutsideJson read = parse_outside_json(json);
  if (!read.ok()) return std::nullopt;
  const Json& doc = read.value;
  if (doc.is_object()) {
    const auto field = doc.find(std::string(key));
    if (field != doc.end() && field->is_string()) return field->get<std::string>();
  }
  if (doc.is_array() && doc.size() == 1 && doc[0].is_string()) return doc[0].get<std::string>();
  return std::nullopt;
}

}  // namespace orvik::cli
