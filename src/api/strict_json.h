// The strict JSON reader behind the control API's request bodies, and the JSON and debug text forms the
// API writes.
//
// The reader takes exactly one record: an object (fields by name, in any order, unknown keys skipped but
// checked to be well-formed, a repeated field refused) or an array (fields in table order). Only whitespace
// may follow it. Faults carry the messages and positions operators and clients already know ("missing field
// `name` at line 1 column 2"); skipped values are checked without recursion, so nesting depth is no risk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::api {

// A fault found while reading a body: the message and the 1-based line and column where reading stopped.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>"
  std::string text() const;
  // Error("<message>", line: <line>, column: <column>), the message as a log line shows a text from outside
  // (common/path_text.h)
  std::string debug() const;
};

template <typename T>
struct JsonParse {
  std::optional<T> value;
  JsonError error;  // meaningful only when value is empty
  bool ok() const { return value.has_value(); }
};

// How a field is read, and what leaving it out means.
enum class JsonFieldKind {
  Text,          // a string; always required
  OptionalText,  // a string or null; left out of an object: none (an array must hold it)
  OptionalBool,  // a boolean or null; left out of an object: none (an array must hold it)
  Bool,          // a boolean; left out of either form: false
  Count,         // a non-negative integer up to 2^64-1; left out of either form: the field's default
};

struct JsonField {
  const char* name;
  JsonFieldKind kind;
  std::uint64_t default_count = 0;  // Count only
};

// What was read for one field: the member its kind names.
struct JsonFieldValue {
  std::string text;
  std::optional<std::string> optional_text;
  std::optional<bool> optional_bool;
  bool flag = false;
  std::uint64_t count = 0;
};

// Reads `text` as the record `record` (named in messages: "expected struct <record> with 2 elements");
// on success one value for each field, in table order.
JsonParse<std::vector<JsonFieldValue>> read_json_record(std::string_view text, std::string_view record,
                                                        std::span<const JsonField> fields);

// A JSON string literal with the standard escapes; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace orvik::api
