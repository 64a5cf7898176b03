#include "common/json_read.h"

#include <unordered_set>
#include <vector>

#include "common/path_text.h"

namespace orvik {

namespace {

// Thrown from the parser callback: they end the parse before the level is built, or at the repeated name.
struct TooDeep {};
struct DuplicateName {
  std::string name;
};

}  // namespace

OutsideJson parse_outside_json(std::string_view text, const JsonEventCheck& check) {
  using Json = nlohmann::json;
  OutsideJson read;
  // The names of each object open now, the innermost last.
  std::vector<std::unordered_set<std::string>> names;
  Json::parser_callback_t callback = [&check, &names](int depth, Json::parse_event_t event, Json& parsed) {
    // depth counts the levels already open.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonNesting) throw TooDeep{};
    if (event == Json::parse_event_t::object_start) names.emplace_back();
    if (event == Json::parse_event_t::object_end) names.pop_back();
    if (event == Json::parse_event_t::key && !names.back().insert(parsed.get_ref<const std::string&>()).second)
      throw DuplicateName{parsed.get<std::string>()};
    if (check) check(depth, event, parsed);
    return true;
  };
  try {
    read.value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return read;
  } catch (const TooDeep&) {
    read.fault = OutsideJson::Fault::TooDeep;
  } catch (DuplicateName& d) {
    read.fault = OutsideJson::Fault::DuplicateName;
    read.duplicate = std::move(d.name);
  } catch (const Json::parse_error& e) {
    read.fault = OutsideJson::Fault::Syntax;
    read.byte = e.byte;
    read.parser_message = e.what();
  } catch (const Json::exception& e) {
    // A number too large for a double, for one.
    read.fault = OutsideJson::Fault::Syntax;
    read.parser_message = e.what();
  }
  read.value = Json(Json::value_t::discarded);
  return read;
}

std::string duplicate_name_text(std::string_view name) { return "duplicate field `" + logged_text(name) + "`"; }

std::string too_deep_text() { return "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels"; }

}  // namespace orvik
