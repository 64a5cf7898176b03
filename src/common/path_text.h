// The two renderings of a path inside messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik {

// Between double quotes; backslash, double quote and control characters escaped by a backslash.
std::string quoted_form(const std::filesystem::path& p);
std::string quoted_text(std::string_view text);

// How many bytes of a text from outside (a peer's answer, a request's field, a parse error that quotes one)
// one log line shows, escapes included.
inline constexpr std::size_t kLoggedTextLimit = 512;
// The one way a text from outside reaches a log line: always one line. Backslash and control characters
// escaped as quoted_text escapes them (a double quote stays as it is, so plain text reads unchanged), at
// most `limit` bytes as written, escapes included (never cut inside a character or an escape), then
// "... (<n> bytes)" when not all of the text is shown; <n> is the length of the text itself.
std::string logged_text(std::string_view text, std::size_t limit = kLoggedTextLimit);
// The same between double quotes, a double quote inside escaped too (the debug form of a text, as in
// `name: "redis"`): `"<text>"`, or `"<first bytes>"... (<n> bytes)` when it is cut.
std::string logged_quoted(std::string_view text, std::size_t limit = kLoggedTextLimit);
// The text unchanged, or "not_valid_path" when it is not valid UTF-8.
std::string plain_form(const std::filesystem::path& p);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of a code point.
void append_utf8(std::uint32_t cp, std::string& out);

// The escapes of quoted_text, one character at a time: backslash and double quote behind a backslash,
// control characters (C0, DEL, C1) as \n \r \t \0 or \u{<hex>}. Appends the escape of `cp` and returns true,
// or appends nothing and returns false when `cp` stands as it is.
bool append_quoted_escape(std::uint32_t cp, std::string& out);

}  // namespace orvik
