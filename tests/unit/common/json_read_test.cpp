// The one reader of JSON from outside: nesting past its bound is refused while the text is read, whatever
// the kind of level, and other faults are syntax faults, never an escaping exception.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.h"

using namespace orvik;
using Fault = OutsideJson::Fault;

namespace {

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// `levels` arrays, one inside the other, around `inner`.
std::string arrays(std::size_t levels, const std::string& inner = "") {
  return repeated("[", levels) + inner + repeated("]", levels);
}
// `levels` objects, each the value of the key "k" of the one around it.
std::string objects(std::size_t levels, const std::string& inner = "") {
  if (levels == 0) return inner;
  return repeated("{\"k\":", levels - 1) + "{" + inner + "}" + repeated("}", levels - 1);
}
// `levels` levels by turns array and object.
std::string mixed(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    const bool array = i % 2 == 0;
    const bool last = i + 1 == levels;
    open += array ? "[" : (last ? "{" : "{\"k\":");
    close.insert(0, array ? "]" : "}");
  }
  return open + close;
}

struct DepthCase {
  std::string what;
  std::string text;
  Fault fault;
};

TEST(OutsideJsonTest, NestingIsRefusedPastItsBoundWhileRead) {
  ASSERT_EQ(kMaxJsonNesting, 128);
  const std::vector<DepthCase> cases = {
      {"127 arrays", arrays(127), Fault::None},
      {"128 arrays", arrays(128), Fault::None},
      {"129 arrays", arrays(129), Fault::TooDeep},
      {"128 arrays around a number", arrays(128, "1"), Fault::None},
      {"129 arrays around a number", arrays(129, "1"), Fault::TooDeep},
      {"127 objects", objects(127), Fault::None},
      {"128 objects", objects(128), Fault::None},
      {"129 objects", objects(129), Fault::TooDeep},
      {"128 objects around a key", objects(128, "\"k\":true"), Fault::None},
      {"129 objects around a key", objects(129, "\"k\":true"), Fault::TooDeep},
      {"127 levels, arrays and objects", mixed(127), Fault::None},
      {"128 levels, arrays and objects", mixed(128), Fault::None},
      {"129 levels, arrays and objects", mixed(129), Fault::TooDeep},
      {"129 levels inside a wide document", "[1,{\"a\":[]}," + arrays(128) + "]", Fault::TooDeep},
      {"100 000 arrays", arrays(100000), Fault::TooDeep},
      {"100 000 objects", objects(100000), Fault::TooDeep},
      {"100 000 arrays never closed", repeated("[", 100000), Fault::TooDeep},
      {"a GraphQL answer whose error list is 100 000 deep",
       R"({"data":null,"errors":)" + arrays(100000) + "}", Fault::TooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OutsideJson read = parse_outside_json(c.text);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.ok(), c.fault == Fault::None);
    if (read.ok()) {
      EXPECT_EQ(read.value, nlohmann::json::parse(c.text));
    } else {
      EXPECT_TRUE(read.value.is_discarded());
    }
  }
  EXPECT_EQ(too_deep_text(), "nested deeper than 128 levels");
}

// Texts that are no JSON document are syntax faults with the parser's position, numbers out of a double's
// range included (nlohmann throws a different kind of exception for those).
TEST(OutsideJsonTest, OtherFaultsAreSyntaxFaults) {
  struct Case {
    std::string text;
    std::size_t byte;  // 0: not asked
  };
  const std::vector<Case> cases = {
      {"", 1}, {"   ", 4}, {"[1,", 4}, {"{\"a\":1} x", 9}, {"1e400", 0}, {"[1e400]", 0}, {"\"\xff\"", 0},
      {"// comment\n1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OutsideJson read = parse_outside_json(c.text);
    EXPECT_EQ(read.fault, Fault::Syntax);
    EXPECT_FALSE(read.parser_message.empty());
    EXPECT_TRUE(read.value.is_discarded());
    if (c.byte != 0) {
      EXPECT_EQ(read.byte, c.byte);
    }
  }
}

// A name twice in one object is refused while read, naming it, wherever the object is; the same name in two
// objects, or as a value, is no repetition.
TEST(OutsideJsonTest, ANameRepeatedInOneObjectIsRefused) {
  struct Case {
    std::string text;
    std::string duplicate;  // "": read
  };
  const std::vector<Case> cases = {
      {R"({"data":{"runApplication":true},"data":{}})", "data"},
      {R"({"a":1,"b":2,"a":3})", "a"},
      {R"({"d":{"x":1,"y":{"x":2},"x":3}})", "x"},
      {R"([{"k":1},{"k":2,"k":3}])", "k"},
      {R"({"\u0061":1,"a":2})", "a"},
      {R"({"":1,"":2})", ""},
      {R"({"a":{"a":{"a":1}},"b":[{"a":2},{"a":3}]})", ""},
      {R"({"a":"a","b":"a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const OutsideJson read = parse_outside_json(c.text);
    if (c.text == R"({"":1,"":2})") {
      EXPECT_EQ(read.fault, Fault::DuplicateName);
      EXPECT_EQ(read.duplicate, "");
      continue;
    }
    EXPECT_EQ(read.fault, c.duplicate.empty() ? Fault::None : Fault::DuplicateName);
    EXPECT_EQ(read.duplicate, c.duplicate);
    EXPECT_EQ(read.value.is_discarded(), !c.duplicate.empty());
  }
  EXPECT_EQ(duplicate_name_text("data"), "duplicate field `data`");
  EXPECT_EQ(duplicate_name_text("\x1b]0;\n"), "duplicate field `\\u{1b}]0;\\n`");
}

// The caller's check sees the events of the levels within the bound, and its own exception ends the read.
TEST(OutsideJsonTest, TheCallersCheckSeesEventsAndMayRefuse) {
  using Json = nlohmann::json;
  std::vector<std::string> keys;
  int deepest = -1;
  const OutsideJson read = parse_outside_json(R"({"a":{"b":[1]}})", [&](int depth, Json::parse_event_t event, const Json& v) {
    if (event == Json::parse_event_t::key) keys.push_back(std::to_string(depth) + v.get<std::string>());
    deepest = std::max(deepest, depth);
  });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"1a", "2b"}));
  EXPECT_EQ(deepest, 3);

  struct Refused {};
  int events = 0;
  EXPECT_THROW(parse_outside_json(arrays(129), [&](int, Json::parse_event_t, const Json&) {
                 if (++events == 3) throw Refused{};
               }),
               Refused);
  EXPECT_EQ(events, 3);
  events = 0;
  const OutsideJson deep = parse_outside_json(arrays(200), [&](int, Json::parse_event_t, const Json&) { ++events; });
  EXPECT_EQ(deep.fault, Fault::TooDeep);
  EXPECT_EQ(events, 128) << "no event past the bound";
}

}  // namespace
