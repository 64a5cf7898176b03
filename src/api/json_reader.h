// Request bodies of the control API: the records, how each is read from a body (by the strict reader of
// api/strict_json.h, in object or array form) and the debug forms handlers log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/strict_json.h"

namespace orvik::api {

// A count's or flag's initial value is what a body that leaves it out gets; an optional left out of an
// object is none.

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

// Reads the whole text as one record (see read_json_record). Defined for the seven records.
template <typename T>
JsonParse<T> parse_json_body(std::string_view text);

// Debug forms, for the log: `LogAPIRequestBody { name: "redis", lines: 100 }`. Each text is escaped and cut
// to the bound of outside text in a log line (logged_quoted); a secret modify value is masked.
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

// The answer body of every 409 and 500: {"error":"..."} written compactly.
std::string error_response_body(std::string_view error);

}  // namespace orvik::api
