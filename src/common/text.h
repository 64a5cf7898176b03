// Text rules shared by every configuration writer, program-output reader and range check. Each rule is
// written once: a safety rule written in three places drifts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::text {

// Replaces the placeholders in one pass from left to right: at each position the first pattern (in table
// order) that starts there is replaced; inserted values are never looked at again, so a value that holds
// a placeholder's name cannot be expanded a second time.
struct Replacement {
  std::string pattern;
  std::string value;
};
std::string replace_placeholders(std::string_view text, const std::vector<Replacement>& table);

// Whether the text holds a control character (codes 0-31 and 127).
bool has_control_character(std::string_view text);

// The text without the ASCII white space around it (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);
// ASCII letters lower-cased (upper-cased), every other byte as it is (not the locale's rule).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Whether the text begins with the prefix, ASCII letters compared without case; the prefix is lower case.
bool starts_with_nocase(std::string_view text, std::string_view lower_prefix);

// The one loopback rule (where plain http is allowed): "localhost", "::1" or four dotted decimal octets
// starting with 127, ASCII letters without case. The host is bare, without IPv6 brackets.
bool is_loopback_host(std::string_view host);

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// A TCP port a server can listen on: 1-65535.
constexpr bool port_in_range(std::int64_t port) { return port >= 1 && port <= 65535; }

// "" when the text is a decimal number in 0..max (digits only, no sign or base prefix), else why not, the
// range named in full ("12 is not in 0 to 10").
std::string decimal_problem(const std::string& text, std::uint64_t max);

// Whether the path exists; an error while asking counts as "no" (callers that must tell the two apart
// ask std::filesystem themselves).
bool exists_quiet(const std::filesystem::path& path);

}  // namespace orvik::text
