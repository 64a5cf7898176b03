// The station's wire records: request encoding, strict answer decoding and the control API bodies of commands.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station/wire.h"

using nlohmann::json;
using namespace orvik::station;

namespace {

// A poll request is compact JSON with uuid, then name, then result, which appears only when it is
// present; its fields come in the order action_id, ok, output, and quotes and newlines are
// escaped.
TEST(StationWire, PollRequestIsCompactWithKeysInOrderAndResultOnlyWhenCarried) {
  EXPECT_EQ(encode_poll_request({"u-1", "orvik-1a2b3c4d", std::nullopt}),
            R"({"uuid":"u-1","name":"orvik-1a2b3c4d"})");
  EXPECT_EQ(encode_poll_request({"u", "n", StationActionResult{"a-7", false, "line\n\"quoted\""}}),
            R"({"uuid":"u","name":"n","result":{"action_id":"a-7","ok":false,"output":"line\n\"quoted\""}})");
  // An empty result is still written, because result appears whenever the optional holds a value,
  // whatever its content.
  EXPECT_EQ(encode_poll_request({"u", "n", StationActionResult{"", true, ""}}),
            R"({"uuid":"u","name":"n","result":{"action_id":"","ok":true,"output":""}})");
  // Control API answers are text of any bytes; the request stays valid JSON.
  auto odd = encode_poll_request({"u", "n", StationActionResult{"a", true, "log \xff\xfe tail"}});
  // The request parses back, so bytes that are not UTF-8 in the output are replaced with valid
  // text instead of making encoding fail or being copied through.
  auto back = json::parse(odd);
  EXPECT_EQ(back["result"]["output"].get<std::string>(), "log \xEF\xBF\xBD\xEF\xBF\xBD tail");
}

// A missing or null action means there is no action; whitespace and unknown keys at either level
// are ignored, command is kept untrimmed, and params that are missing or null both give JSON null.
TEST(StationWire, AnswersThatDecode) {
  struct Case {
    std::string body;
    bool has_action;
    std::string id, command;
    json params;
  };
  const std::vector<Case> cases = {
      {"{}", false, "", "", nullptr},
      {R"({"action":null})", false, "", "", nullptr},
      {" \n{ \"other\": [1,2], \"action\" : null }\n", false, "", "", nullptr},
      {R"({"action":{"id":"a1","command":"status"}})", true, "a1", "status", nullptr},
      {R"({"action":{"command":" STOP ","id":"","params":{"name":"redis","n":1}},"x":{}})", true, "", " STOP ",
       json{{"name", "redis"}, {"n", 1}}},
      {R"({"action":{"id":"a","command":"c","params":[1,"two"],"extra":5}})", true, "a", "c", json{1, "two"}},
      {R"({"action":{"id":"a","command":"c","params":null}})", true, "a", "c", nullptr},
      {R"({"action":{"id":"\u00e9","command":"c"}})", true, "\xC3\xA9", "c", nullptr},
      {R"({"action":{"id":"a","command":"c","params":)" + std::string(100, '[') + std::string(100, ']') + "}}", true,
       "a", "c", json::parse(std::string(100, '[') + std::string(100, ']'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_poll_response(c.body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->action.has_value(), c.has_action);
    if (!c.has_action) continue;
    EXPECT_EQ(r->action->id, c.id);
    EXPECT_EQ(r->action->command, c.command);
    EXPECT_EQ(r->action->params, c.params);
  }
}

// Every failure starts with one fixed prefix and carries a position or a type description from the
// decoder.
TEST(StationWire, AnswersThatFailToDecode) {
  struct Case {
    std::string body;
    std::string part;  // of the error text
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value"},
      {"garbage-secret", "invalid JSON at line 1 column 1"},
      {"{\"action\":null}\n{}", "invalid JSON at line 2 column 1"},
      {R"({"action":{"id":"a","command":"c")", "EOF while parsing a value"},
      {R"({"action":{"id":5,"command":"status"}})", "invalid type: number, expected a string"},
      {R"({"action":{"id":"a","command":true}})", "invalid type: boolean, expected a string"},
      {R"({"action":{"id":null,"command":"c"}})", "invalid type: null, expected a string"},
      {R"({"action":{"command":"status"}})", "missing field `id`"},
      {R"({"action":{"id":"a"}})", "missing field `command`"},
      {R"({"action":"status"})", "invalid type: string, expected struct StationAction"},
      {R"({"action":[]})", "invalid type: sequence, expected struct StationAction"},
      {R"([{"action":null}])", "invalid type: sequence, expected struct StationPollResponse"},
      {"null", "invalid type: null, expected struct StationPollResponse"},
      {R"({"action":null,"action":{"id":"a","command":"c"}})", "duplicate field `action`"},
      {R"({"action":{"id":"a","id":"b","command":"c"}})", "duplicate field `id`"},
      {R"({"action":{"id":"a","command":"c","params":{"name":"x","name":"y"}}})", "duplicate field `name`"},
      {"{\"action\":{\"id\":\"\xff\",\"command\":\"c\"}}", "invalid JSON"},
      // A number past a double's range is no JSON value here.
      {R"({"action":{"id":"a","command":"c","params":{"lines":1e400}}})", "invalid JSON"},
      // Nesting deep enough to exhaust the stack when the value is copied or written is refused.
      {R"({"action":{"id":"a","command":"c","params":)" + std::string(200000, '[') + std::string(200000, ']') + "}}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_poll_response(c.body);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().text();
    EXPECT_EQ(text.rfind("error decoding response body: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.part), std::string::npos) << text;
    // Only the garbage body contains "secret", so this shows that the body's text is never echoed
    // into the error.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;  // the body's bytes are never quoted
  }
}

// Commands are trimmed of whitespace, including the ideographic space, and only ASCII letters are
// lower-cased; other bytes pass through unchanged.
TEST(StationWire, CommandsAreTrimmedAndLowerCasedInAsciiOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"status", "status"},       {"  STATUS \t", "status"}, {"\nReInitialize\n", "reinitialize"},
      {"", ""},                   {"   ", ""},               {"\xC3\x89TAT", "\xC3\x89tat"},
      {"\xE3\x80\x80stop", "stop"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_command(in), out) << in;
}

// Params that are not an object (null, an array or a string) give only the command's defaults;
// fields that are present are kept as given, including null or non-boolean values, and extra keys
// such as file_path pass through.
TEST(StationWire, ControlRequestBodiesGetTheCommandsDefaults) {
  struct Case {
    const char* command;
    json params;
    std::string body;  // compact, keys in lexicographic order
  };
  const std::vector<Case> cases = {
      {"stop", nullptr, R"({"name":""})"},
      {"start", json::array({"redis"}), R"({"name":""})"},
      {"status", "redis", R"({"name":""})"},
      {"status", json{{"name", "all"}}, R"({"name":"all"})"},
      {"logs", json{{"name", "redis"}, {"lines", 5}}, R"({"lines":5,"name":"redis"})"},
      {"modify", json::object(), R"({"field":"","name":"","value":""})"},
      {"modify", json{{"name", "redis"}, {"field", "port"}, {"value", 7000}},
       R"({"field":"port","name":"redis","value":7000})"},
      {"uninstall", json{{"name", nullptr}}, R"({"name":null})"},
      {"reconfigure", json{{"name", "postgres"}, {"file_path", "/x"}}, R"({"file_path":"/x","name":"postgres"})"},
      {"reinitialize", json{{"name", "redis"}, {"version", "7.0.1"}},
       R"({"force":false,"name":"redis","purge":false,"version":"7.0.1"})"},
      {"reinitialize", json{{"force", true}, {"purge", "yes"}}, R"({"force":true,"name":"","purge":"yes"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.params.dump());
    // nlohmann::json's default object type is a sorted map, so dump writes keys in lexicographic
    // order whatever order they were inserted in.
    EXPECT_EQ(params_to_body(c.command, c.params).dump(), c.body);
  }
}

}  // namespace
