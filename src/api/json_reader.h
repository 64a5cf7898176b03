// Request bodies of the control API and the strict JSON reader that extracts them.
//
// The reader accepts exactly one JSON value (object or array form of the record) and reports faults with
// the messages and positions operators and clients already know ("missing field `name` at line 1 column 2").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::api {

struct StatusAPIResquestBody {
  std::string name;
};

struct UninstallAPIResquestBody {
  std::string name;
};

// Used by /start and /stop; `verbose` is accepted but read by no handler.
struct StartAPIResquestBody {
  std::string name;
  std::optional<bool> verbose;
};

struct LogAPIRequestBody {
  std::string name;
  std::uint64_t lines = 100;
};

struct ReinitAPIResquestBody {
  std::string name;
  std::optional<std::string> version;
  bool force = false;
  bool purge = false;
};

struct ReconfigureAPIRequestBody {
  std::string name;
  std::optional<std::string> file_path;
};

struct ModifyAPIResquestBody {
  std::string name;
  std::string field;
  std::string value;
};

// A fault found while reading a body: the message and the 1-based line and column where reading stopped.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>"
  std::string text() const;
  // Error("<message>", line: <line>, column: <column>)
  std::string debug() const;
};

template <typename T>
struct JsonParse {
  std::optional<T> value;
  JsonError error;  // meaningful only when value is empty
  bool ok() const { return value.has_value(); }
};

// Reads the whole text as one record; only whitespace may follow the value. Defined for the seven records.
template <typename T>
JsonParse<T> parse_json_body(std::string_view text);

// Debug forms: `LogAPIRequestBody { name: "redis", lines: 100 }`. A secret modify value is masked.
std::string debug_form(const StatusAPIResquestBody& body);
std::string debug_form(const UninstallAPIResquestBody& body);
std::string debug_form(const StartAPIResquestBody& body);
std::string debug_form(const LogAPIRequestBody& body);
std::string debug_form(const ReinitAPIResquestBody& body);
std::string debug_form(const ReconfigureAPIRequestBody& body);
std::string debug_form(const ModifyAPIResquestBody& body);

// The form handlers log: `Json(<debug form>)`.
template <typename T>
std::string json_debug_form(const T& body) {
  return "Json(" + debug_form(body) + ")";
}

// A text in double quotes with backslash escapes (control characters as \u{..}).
std::string quoted_debug(std::string_view text);

// A JSON string literal with the standard escapes.
std::string json_string(std::string_view text);

// The answer body of every 409 and 500: {"error":"..."} written compactly.
std::string error_response_body(std::string_view error);

}  // namespace orvik::api
