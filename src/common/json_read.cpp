#include "common/json_read.h"

namespace orvik {

namespace {

// Thrown from the parser callback: it ends the parse before the level is built.
struct TooDeep {};

}  // namespace

OutsideJson parse_outside_json(std::string_view text, const JsonEventCheck& check) {
  using Json = nlohmann::json;
  OutsideJson read;
  Json::parser_callback_t callback = [&check](int depth, Json::parse_event_t event, Json& parsed) {
    // depth counts the levels already open.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonNesting) throw TooDeep{};
    if (check) check(depth, event, parsed);
    return true;
  };
  try {
    read.value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return read;
  } catch (const TooDeep&) {
    read.fault = OutsideJson::Fault::TooDeep;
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

std::string too_deep_text() { return "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels"; }

}  // namespace orvik
