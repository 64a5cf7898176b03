#include "common/path_text.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace orvik {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool append_quoted_escape(std::uint32_t cp, std::string& out) {
  switch (cp) {
    case '\\': out += "\\\\"; return true;
    case '"': out += "\\\""; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
  }
  if (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp > 0x9F)) return false;
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
  return true;
}

namespace {

// The escapes of quoted_text, appended, at most `limit` bytes of them: a character whose escape would pass it
// ends the text shown. A double quote is escaped only when `quote` is set. In valid UTF-8 each character is
// looked at (C1 controls are two bytes there); text that is not UTF-8 has every byte above ASCII as \xNN.
// Returns how many bytes of the text were shown.
std::size_t append_escaped(std::string_view text, bool quote, std::string& out,
                           std::size_t limit = std::string::npos) {
  std::optional<bool> valid;  // whether the text is UTF-8, once a byte above ASCII asks
  std::size_t written = 0;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    piece.clear();
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if (c < 0x80) {
      if ((c == '"' && !quote) || !append_quoted_escape(c, piece)) piece += static_cast<char>(c);
    } else {
      if (!valid) valid = is_valid_utf8(text);
      if (!*valid) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        piece = buf;
      } else {
        n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!append_quoted_escape(cp, piece)) piece = text.substr(i, n);
      }
    }
    if (piece.size() > limit - written) break;
    out += piece;
    written += piece.size();
    i += n;
  }
  return i;
}

// The most of a text a log line can show, as no escape is shorter than what it stands for: at most `limit`
// bytes, cut at the start of a character. A character has at most three continuation bytes; a text that has
// more there is not UTF-8 and is cut at the limit.
std::size_t shown_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  for (std::size_t cut = limit; cut > 0 && cut + 3 >= limit; --cut)
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
  return limit;
}

// A text from outside as at most `limit` bytes of its escaped form, quoted or not, then the note of the cut.
std::string bounded_escape(std::string_view text, bool quote, std::size_t limit) {
  std::string out = quote ? "\"" : "";
  const std::size_t shown = append_escaped(text.substr(0, shown_length(text, limit)), quote, out, limit);
  if (quote) out += '"';
  if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  append_escaped(text, true, out);
  out += "\"";
  return out;
}

std::string logged_text(std::string_view text, std::size_t limit) { return bounded_escape(text, false, limit); }

std::string logged_quoted(std::string_view text, std::size_t limit) { return bounded_escape(text, true, limit); }

std::string quoted_form(const std::filesystem::path& p) { return quoted_text(p.native()); }

std::string plain_form(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return is_valid_utf8(s) ? s : std::string("not_valid_path");
}

}  // namespace orvik
