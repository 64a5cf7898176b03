#include "json_record.h"

#include "common/json_read.h"

namespace orvik::cli {

std::optional<std::string> one_text_field(const std::string& json, std::string_view key) {
  using Json = nlohmann::json;
  int seen = 0;
  auto count = [&seen, key](int depth, Json::parse_event_t event, const Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.get_ref<const std::string&>() == key) ++seen;
  };
  const OutsideJson read = parse_outside_json(json, count);
  if (!read.ok()) return std::nullopt;
  const Json& doc = read.value;
  const std::string name(key);
  if (doc.is_object() && seen == 1 && doc.at(name).is_string()) return doc.at(name).get<std::string>();
  if (doc.is_array() && doc.size() == 1 && doc[0].is_string()) return doc[0].get<std::string>();
  return std::nullopt;
}

}  // namespace orvik::cli
