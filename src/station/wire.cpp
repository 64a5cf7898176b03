/*
 * Encodes poll requests and strictly decodes poll responses as JSON, and maps station commands
 * onto requests to the local control API. decode_poll_response goes through parse_strict and
 * string_field, so each failure becomes InvalidData with the decoding_error prefix.
 * control_request looks a command up in a fixed table and uses params_to_body to fill absent body
 * keys with that command's defaults.
 */
#include "station/wire.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/json_text.h"
#include "orvikconfig/toml_text.h"

using json = nlohmann::json;

namespace orvik::station {

std::string decoding_error(const std::string& why) { return "error decoding response body: " + why; }

namespace {

const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, const char* expected) {
  return std::string("invalid type: ") + json_type_name(v) + ", expected " + expected;
}

// Line and column (1-based line, column counted in bytes) of byte offset `pos` (1-based, as nlohmann reports).
std::string position_text(std::string_view body, std::size_t pos) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < body.size() && i + 1 < pos; ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

Result<json> parse_strict(std::string_view body) {
  if (body.empty()) return IoError(IoErrorKind::InvalidData, decoding_error("EOF while parsing a value at line 1 column 0"));
  // A name twice in one object is refused as it is read.
  OutsideJson read = parse_outside_json(body);
  switch (read.fault) {
    case OutsideJson::Fault::None: return std::move(read.value);
    case OutsideJson::Fault::TooDeep: return IoError(IoErrorKind::InvalidData, decoding_error("recursion limit exceeded"));
    case OutsideJson::Fault::DuplicateName:
      return IoError(IoErrorKind::InvalidData, decoding_error(duplicate_name_text(read.duplicate)));
    case OutsideJson::Fault::Syntax: break;
  }
  // nlohmann's own text quotes the bytes it read; the position is enough and leaks nothing.
  std::string why = read.byte > body.size() ? "EOF while parsing a value" : "invalid JSON";
  // A reported byte past the end of the body means the text stopped mid-value and is reported as
  // EOF.
  return IoError(IoErrorKind::InvalidData, decoding_error(why + " at " + position_text(body, read.byte)));
}

Result<std::string> string_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return IoError(IoErrorKind::InvalidData, decoding_error(std::string("missing field `") + key + "`"));
  if (!it->is_string()) return IoError(IoErrorKind::InvalidData, decoding_error(invalid_type(*it, "a string")));
  return it->get<std::string>();
}

}  // namespace

std::string encode_poll_request(const StationPollRequest& request) {
  // ordered_json keeps the keys in insertion order: uuid, name, then result when present.
  nlohmann::ordered_json body;
  body["uuid"] = request.uuid;
  body["name"] = request.name;
  if (request.result) {
    nlohmann::ordered_json r;
    r["action_id"] = request.result->action_id;
    r["ok"] = request.result->ok;
    r["output"] = request.result->output;
    body["result"] = std::move(r);
  }
  return json_text(body);
}

Result<StationPollResponse> decode_poll_response(std::string_view body) {
  auto parsed = parse_strict(body);
  if (!parsed.ok()) return parsed.error();
  const json& doc = *parsed;
  // A top-level value that is not an object, such as an array, is refused.
  if (!doc.is_object()) {
    return IoError(IoErrorKind::InvalidData, decoding_error(invalid_type(doc, "struct StationPollResponse")));
  }
  StationPollResponse out;
  auto it = doc.find("action");
  // A missing or null action decodes to a response with no action, which the poller treats as
  // nothing to do.
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) return IoError(IoErrorKind::InvalidData, decoding_error(invalid_type(*it, "struct StationAction")));
  StationAction action;
  auto id = string_field(*it, "id");
  if (!id.ok()) return id.error();
  auto command = string_field(*it, "command");
  if (!command.ok()) return command.error();
  action.id = std::move(id).value();
  action.command = std::move(command).value();
  // params is copied whatever its JSON type; when absent, action.params keeps its default, and
  // params_to_body treats any non-object as an empty object.
  if (auto p = it->find("params"); p != it->end()) action.params = *p;
  out.action = std::move(action);
  return out;
}

std::string normalise_command(std::string_view command) {
  std::string out(orvikconfig::toml_text::trim_unicode_ws(command));
  // Only ASCII letters are lowered, so " Start " becomes "start"; other bytes are kept as they
  // are.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The control API commands: their path is "/<command>"; those with a body get these defaults for absent keys.
struct ControlCommand {
  const char* command;
  bool has_body;
  std::vector<std::pair<const char*, json>> defaults;
};

const std::vector<ControlCommand>& control_commands() {
  static const std::vector<ControlCommand> table = {
      {"start", true, {{"name", ""}}},
      {"stop", true, {{"name", ""}}},
      {"status", true, {{"name", ""}}},
      {"logs", true, {{"name", ""}}},
      {"modify", true, {{"name", ""}, {"field", ""}, {"value", ""}}},
      {"uninstall", true, {{"name", ""}}},
      {"reconfigure", true, {{"name", ""}}},
      {"reinitialize", true, {{"name", ""}, {"force", false}, {"purge", false}}},
      {"clean", false, {}},
  };
  return table;
}

const ControlCommand* find_control_command(std::string_view command) {
  for (const auto& c : control_commands()) {
    if (command == c.command) return &c;
  }
  return nullptr;
}

}  // namespace

json params_to_body(std::string_view command, const json& params) {
  // Keys already present keep their values, even of another type; only absent keys are filled, so
  // modify with {"name":"redis"} gains field and value as empty strings.
  json body = params.is_object() ? params : json::object();
  if (const auto* c = find_control_command(command)) {
    for (const auto& [key, value] : c->defaults) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  return body;
}

std::optional<ControlRequest> control_request(std::string_view command, const json& params) {
  const ControlCommand* c = find_control_command(command);
  // Commands outside the table, rename included, yield nullopt so the caller can handle them
  // itself.
  if (c == nullptr) return std::nullopt;
  // The path is the table's spelling of the command, so clean becomes POST /clean with no body.
  ControlRequest request{std::string("/") + c->command, std::nullopt};
  if (c->has_body) request.body = json_text(params_to_body(command, params));
  return request;
}

}  // namespace orvik::station
