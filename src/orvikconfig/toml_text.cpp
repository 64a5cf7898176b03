/*
 * Turns toml++ values and tables back into TOML text, and adds string helpers that work on UTF-8.
 * `pretty` walks a table through `write_table`, which formats each value with `value_text`; that
 * in turn relies on `quote_string`, `quote_key` and `toml_float`. The Unicode helpers share
 * `decode_at`, which reads one UTF-8 sequence and passes a malformed byte through as itself.
 * Lowercasing beyond ASCII uses a C.UTF-8 locale that is created once on first use.
 */
#include "orvikconfig/toml_text.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <sstream>
#include <charconv>
#include <vector>

#include "common/path_text.h"

namespace orvik::orvikconfig::toml_text {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string escaped_basic(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (is_control(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// UTF-8 decoding for the Unicode helpers; invalid bytes pass through as themselves.
struct CodePoint {
  uint32_t cp;
  size_t len;
  bool valid;
};

// Requires i < s.size(). The lead byte sets how many continuation bytes follow. For example, C3 A9
// gives n = 1 and cp = (0x03 << 6) | 0x29 = 0xE9.
CodePoint decode_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return {c, 1, true};
  if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
  else return {c, 1, false};
  // The last continuation byte sits at i + n, so it must be below s.size().
  if (i + n >= s.size()) return {c, 1, false};
  for (size_t k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {c, 1, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, n + 1, true};
}

bool is_unicode_ws(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Null when the C.UTF-8 locale cannot be created; `unicode_lower` then copies non-ASCII characters
// unchanged.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// A table's plain keys are written before its subtables, because after a [header] every key line
// belongs to that header's table. Nested headers join quoted keys with dots, e.g. a."b c". Arrays,
// arrays of tables included, go out inline through `value_text`.
void write_table(const toml::table& table, const std::string& header, std::string& out) {
  if (!header.empty()) {
    if (!out.empty()) out += "\n";
    out += "[" + header + "]\n";
  }
  for (auto&& [k, v] : table) {
    if (v.is_table()) continue;
    out += quote_key(k.str()) + " = " + value_text(v) + "\n";
  }
  for (auto&& [k, v] : table) {
    if (!v.is_table()) continue;
    std::string sub = header.empty() ? quote_key(k.str()) : header + "." + quote_key(k.str());
    write_table(*v.as_table(), sub, out);
  }
}

}  // namespace

// Picks the first form the text allows: "..." when there is no quote, backslash or control
// character; '...' when there is no apostrophe or control character; otherwise escaped. For
// example, a\b becomes 'a\b'.
std::string quote_string(std::string_view s) {
  bool basic_ok = true, literal_ok = true;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') basic_ok = false;
    if (c == '\'') literal_ok = false;
    if (c == '\n' || c == '\r' || is_control(c)) basic_ok = literal_ok = false;
  }
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  if (basic_ok) return std::string(1, '"').append(s).append(1, '"');
  if (literal_ok) return std::string(1, '\'').append(s).append(1, '\'');
  return escaped_basic(s);
}

std::string quote_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : escaped_basic(key); }

// Fixed notation with no exponent, in the shortest form that reads back exactly; 400 bytes cover
// the 309 integer digits of the largest double. Example: 1e20 gives "100000000000000000000".
std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::vector<char> buf(400);
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// Shortest round-trip text, with ".0" added when there is neither a point nor an exponent, so the
// value still parses as a float. For example, 3.0 gives "3", which becomes "3.0", while 1e300
// stays "1e+300".
std::string toml_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  // ASCII is folded directly, without the locale. Malformed bytes are copied one at a time.
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_at(s, i);
    if (!c.valid) {
      out += s[i];
    } else if (c.cp < 0x80) {
      char ch = static_cast<char>(c.cp);
      out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    } else if (loc != static_cast<locale_t>(0)) {
      append_utf8(static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(c.cp), loc)), out);
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

std::string_view trim_unicode_ws(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    CodePoint c = decode_at(s, begin);
    if (!c.valid || !is_unicode_ws(c.cp)) break;
    begin += c.len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    // Steps back over at most three continuation bytes to find where the last sequence starts. If
    // the decoded sequence does not end exactly at `end`, the byte is stray and trimming stops. A
    // trailing U+3000 (E3 80 80) steps back two bytes.
    for (int k = 0; k < 3 && start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
    CodePoint c = decode_at(s, start);
    if (!c.valid || start + c.len != end || !is_unicode_ws(c.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Inline form of any value: arrays as [a, b] and tables as { k = v }. A node of type none gives
// "".
std::string value_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return quote_string(node.as_string()->get());
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return toml_float(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const toml::node& e : *node.as_array()) {
        out += first ? "" : ", ";
        first = false;
        out += value_text(e);
      }
      return out + "]";
    }
    case toml::node_type::table: {
      const toml::table& t = *node.as_table();
      if (t.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (auto&& [k, v] : t) {
        out += first ? "" : ", ";
        first = false;
        out += quote_key(k.str()) + " = " + value_text(v);
      }
      return out + " }";
    }
    case toml::node_type::none: break;
  }
  return "\"\"";
}

std::string pretty(const toml::table& table) {
  std::string out;
  write_table(table, "", out);
  return out;
}

// Uses the line and column where toml++ says the faulty text begins, then the library's
// description on the next line.
std::string parse_error_text(const toml::parse_error& err) {
  return "TOML parse error at line " + std::to_string(err.source().begin.line) + ", column " +
         std::to_string(err.source().begin.column) + "\n" + std::string(err.description());
}

}  // namespace orvik::orvikconfig::toml_text
