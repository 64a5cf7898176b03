// JSON that comes from outside the program (a peer's answer, a file another program writes) is read only
// through parse_outside_json. Writing, copying and comparing a value recurse once per level of nesting, so a
// document nested deeper than kMaxJsonNesting is refused while it is read, before a level past the bound is
// built; every value it yields can then be walked, written or logged safely. A name repeated in one object is
// refused too: readers disagree on which of the two counts (RFC 8259 leaves it open, I-JSON forbids it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik {

// The most arrays and objects open at once: `[[1]]` is nested 2 deep.
inline constexpr int kMaxJsonNesting = 128;

// Sees every parse event as nlohmann's parser callback does (depth 0 is the top level), after the nesting
// rule. It may refuse the text by throwing; its exceptions pass through parse_outside_json.
using JsonEventCheck =
    std::function<void(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed)>;

struct OutsideJson {
  enum class Fault { None, Syntax, TooDeep, DuplicateName };
  nlohmann::json value;  // the document when fault is None, else discarded
  Fault fault = Fault::None;
  // Syntax: the 1-based offset where reading stopped (0 when nlohmann names none) and nlohmann's message,
  // which quotes the bytes it read: it belongs in no log of a text that may hold secrets.
  std::size_t byte = 0;
  std::string parser_message;
  std::string duplicate;  // DuplicateName: the name, as read
  bool ok() const { return fault == Fault::None; }
};

// Parses the whole text as one JSON document (nothing but white space after it), refusing nesting past
// kMaxJsonNesting as it reads.
OutsideJson parse_outside_json(std::string_view text, const JsonEventCheck& check = nullptr);

// How a refusal by depth is worded: "nested deeper than 128 levels".
std::string too_deep_text();
// How a refused repeated name is worded: "duplicate field `data`" (the name escaped and bounded as any outside
// text in a log line).
std::string duplicate_name_text(std::string_view name);

}  // namespace orvik
