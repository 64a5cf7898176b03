// Text helpers of the configuration module: TOML string quoting, the generic pretty writer used by the template
// merge, Unicode lower-casing and white-space trimming.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace orvik::orvikconfig::toml_text {

// A TOML string: basic form when it can be, else literal, else escaped basic form.
std::string quote_string(std::string_view s);

// A key: bare when it is made of A-Z a-z 0-9 _ -, else quoted.
std::string quote_key(std::string_view key);

// Decimal text of a float without exponent, shortest form that reads back ("1", "5550.5", "NaN", "inf").
std::string plain_float(double d);

// A float as a TOML value (always reads back as a float).
std::string toml_float(double d);

// Unicode lower case (simple case mapping).
std::string unicode_lower(std::string_view s);

// Without leading and trailing Unicode white space.
std::string_view trim_unicode_ws(std::string_view s);

// A scalar, array or inline table as TOML value text.
std::string value_text(const toml::node& node);

// The whole table as pretty TOML: in every table the plain values first, then the sub-tables as sections,
// each group in ascending key order.
std::string pretty(const toml::table& table);

// "TOML parse error at line {}, column {}" and the reason, never the source line (it may hold a secret).
std::string parse_error_text(const toml::parse_error& err);

}  // namespace orvik::orvikconfig::toml_text
