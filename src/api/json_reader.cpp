#include "api/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/path_text.h"
#include "common/secret.h"

namespace orvik::api {

namespace {

// A reader fault. Faults raised by the record rules (missing, duplicate, invalid length, invalid type of a
// visited value) get their position where the enclosing value ends, so they start without one.
struct Fault {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class Kind { Text, OptionalBool, OptionalText, Lines, Flag };

struct FieldSpec {
  const char* name;
  Kind kind;
};

bool has_default(Kind k) { return k == Kind::Lines || k == Kind::Flag; }
bool may_be_absent(Kind k) { return k != Kind::Text; }

struct FieldValue {
  bool seen = false;
  std::string text;
  std::optional<std::string> opt_text;
  std::optional<bool> opt_bool;
  std::uint64_t number = 0;
  bool flag = false;
};

// Numbers as the reader classifies them: non-negative integers, negative integers, everything else.
struct Number {
  enum Type { U64, I64, F64 } type;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Shortest round-trip digits in plain notation for moderate exponents, scientific otherwise
// ("100.0", "1.5", "0.001", "1e300", "1.8446744073709552e19").
std::string format_float(double v) {
  std::string out;
  if (std::signbit(v)) out += '-';
  double a = std::fabs(v);
  if (a == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  void read_record(const char* record, const std::vector<FieldSpec>& fields, std::vector<FieldValue>& values) {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    std::optional<Fault> err;
    if (*p == '[' || *p == '{') {
      // Only the record itself nests here; values inside are flat or skipped without recursion.
      if (--remaining_depth_ == 0) throw peek_error("recursion limit exceeded");
      eat();
      try {
        if (*p == '[') {
          visit_seq(record, fields, values);
        } else {
          visit_map(fields, values);
        }
      } catch (Fault& f) {
        err = std::move(f);
      }
      try {
        if (*p == '[') {
          end_seq();
        } else {
          end_map();
        }
      } catch (Fault& f) {
        if (!err) err = std::move(f);
      }
      ++remaining_depth_;
    } else {
      err = peek_invalid_type(std::string("struct ") + record);
    }
    if (err) throw fix_position(std::move(*err));
  }

  void end() {
    if (parse_whitespace()) throw peek_error("trailing characters");
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;

  // --- positions -------------------------------------------------------------------------------
  Fault at_index(std::string msg, std::size_t idx) const {
    Fault f{std::move(msg), true, 1, 0};
    for (std::size_t k = 0; k < idx && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++f.line;
        f.column = 0;
      } else {
        ++f.column;
      }
    }
    return f;
  }
  // At the last byte read.
  Fault error(std::string msg) const { return at_index(std::move(msg), i_); }
  // At the next byte.
  Fault peek_error(std::string msg) const { return at_index(std::move(msg), std::min(s_.size(), i_ + 1)); }
  Fault fix_position(Fault f) const {
    if (f.positioned) return f;
    return error(std::move(f.message));
  }
  static Fault unpositioned(std::string msg) { return Fault{std::move(msg), false, 0, 0}; }

  // --- bytes -----------------------------------------------------------------------------------
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  void eat() { ++i_; }
  std::optional<unsigned char> next_char() {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
    return std::nullopt;
  }
  unsigned char next_char_or_null() {
    auto c = next_char();
    return c ? *c : 0;
  }
  std::optional<unsigned char> parse_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return std::nullopt;
  }

  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      auto c = next_char();
      if (!c) throw error("EOF while parsing a value");
      if (*c != static_cast<unsigned char>(*p)) throw error("expected ident");
    }
  }

  // --- records ---------------------------------------------------------------------------------
  void visit_map(const std::vector<FieldSpec>& fields, std::vector<FieldValue>& values) {
    bool first = true;
    while (auto key = next_key(first)) {
      std::size_t idx = fields.size();
      for (std::size_t k = 0; k < fields.size(); ++k)
        if (*key == fields[k].name) idx = k;
      if (idx == fields.size()) {
        parse_object_colon();
        ignore_value();
        continue;
      }
      if (values[idx].seen) throw unpositioned(std::string("duplicate field `") + fields[idx].name + "`");
      parse_object_colon();
      read_field(fields[idx].kind, values[idx]);
      values[idx].seen = true;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (values[k].seen) continue;
      if (!may_be_absent(fields[k].kind)) throw unpositioned(std::string("missing field `") + fields[k].name + "`");
      apply_default(fields[k].kind, values[k]);
    }
  }

  void visit_seq(const char* record, const std::vector<FieldSpec>& fields, std::vector<FieldValue>& values) {
    bool first = true;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (next_element(first)) {
        read_field(fields[k].kind, values[k]);
        values[k].seen = true;
        continue;
      }
      if (has_default(fields[k].kind)) {
        apply_default(fields[k].kind, values[k]);
        continue;
      }
      throw unpositioned("invalid length " + std::to_string(k) + ", expected struct " + record + " with " +
                         std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
  }

  static void apply_default(Kind kind, FieldValue& v) {
    if (kind == Kind::Lines) v.number = 100;
    if (kind == Kind::Flag) v.flag = false;
  }

  std::optional<std::string> next_key(bool& first) {
    auto p = parse_whitespace();
    if (p && *p == '}') return std::nullopt;
    if (p && *p == ',' && !first) {
      eat();
      p = parse_whitespace();
    } else if (p) {
      if (!first) throw peek_error("expected `,` or `}`");
      first = false;
    } else {
      throw peek_error("EOF while parsing an object");
    }
    if (!p) throw peek_error("EOF while parsing a value");
    if (*p == '"') {
      eat();
      return parse_str();
    }
    if (*p == '}') throw peek_error("trailing comma");
    throw peek_error("key must be a string");
  }

  bool next_element(bool& first) {
    auto p = parse_whitespace();
    if (p && *p == ']') return false;
    if (p && *p == ',' && !first) {
      eat();
      p = parse_whitespace();
    } else if (p) {
      if (!first) throw peek_error("expected `,` or `]`");
      first = false;
    } else {
      throw peek_error("EOF while parsing a list");
    }
    if (!p) throw peek_error("EOF while parsing a value");
    if (*p == ']') throw peek_error("trailing comma");
    return true;
  }

  void parse_object_colon() {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing an object");
    if (*p != ':') throw peek_error("expected `:`");
    eat();
  }

  void end_map() {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing an object");
    if (*p == '}') {
      eat();
      return;
    }
    if (*p == ',') throw peek_error("trailing comma");
    throw peek_error("trailing characters");
  }

  void end_seq() {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a list");
    if (*p == ']') {
      eat();
      return;
    }
    if (*p == ',') {
      eat();
      auto q = parse_whitespace();
      if (q && *q == ']') throw peek_error("trailing comma");
    }
    throw peek_error("trailing characters");
  }

  // --- typed values ----------------------------------------------------------------------------
  void read_field(Kind kind, FieldValue& v) {
    switch (kind) {
      case Kind::Text: v.text = read_text(); break;
      case Kind::OptionalText:
        if (read_null()) {
          v.opt_text.reset();
        } else {
          v.opt_text = read_text();
        }
        break;
      case Kind::OptionalBool:
        if (read_null()) {
          v.opt_bool.reset();
        } else {
          v.opt_bool = read_bool();
        }
        break;
      case Kind::Flag: v.flag = read_bool(); break;
      case Kind::Lines: v.number = read_u64(); break;
    }
  }

  // An optional value: `null` is none, anything else is read as the value itself.
  bool read_null() {
    auto p = parse_whitespace();
    if (p && *p == 'n') {
      eat();
      parse_ident("ull");
      return true;
    }
    return false;
  }

  std::string read_text() {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    if (*p == '"') {
      eat();
      return parse_str();
    }
    throw peek_invalid_type("a string");
  }

  bool read_bool() {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    if (*p == 't') {
      eat();
      parse_ident("rue");
      return true;
    }
    if (*p == 'f') {
      eat();
      parse_ident("alse");
      return false;
    }
    throw peek_invalid_type("a boolean");
  }

  std::uint64_t read_u64() {
    auto p = parse_whitespace();
    if (!p) throw peek_error("EOF while parsing a value");
    Number n;
    if (*p == '-') {
      eat();
      n = parse_integer(false);
    } else if (*p >= '0' && *p <= '9') {
      n = parse_integer(true);
    } else {
      throw peek_invalid_type("u64");
    }
    if (n.type == Number::U64) return n.u;
    if (n.type == Number::I64) throw error("invalid value: " + describe(n) + ", expected u64");
    throw error("invalid type: " + describe(n) + ", expected u64");
  }

  // Reads the value in the way and describes it for "invalid type: ..., expected ...".
  Fault peek_invalid_type(const std::string& expected) {
    std::string found;
    switch (peek_or_null()) {
      case 'n':
        eat();
        parse_ident("ull");
        found = "null";
        break;
      case 't':
        eat();
        parse_ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        parse_ident("alse");
        found = "boolean `false`";
        break;
      case '-':
        eat();
        found = describe(parse_integer(false));
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        found = describe(parse_integer(true));
        break;
      case '"':
        eat();
        found = "string " + quoted_debug(parse_str());
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: return peek_error("expected value");
    }
    return error("invalid type: " + found + ", expected " + expected);
  }

  // --- numbers that are read -------------------------------------------------------------------
  Number parse_integer(bool positive) {
    std::size_t start = positive ? i_ : i_ - 1;
    auto c = next_char();
    if (!c) throw error("EOF while parsing a value");
    std::uint64_t significand = 0;
    if (*c == '0') {
      unsigned char d = peek_or_null();
      if (d >= '0' && d <= '9') throw peek_error("invalid number");
    } else if (*c >= '1' && *c <= '9') {
      significand = *c - '0';
      bool overflow = false;
      for (;;) {
        unsigned char d = peek_or_null();
        if (d < '0' || d > '9') break;
        std::uint64_t digit = d - '0';
        if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
      }
      if (overflow) return parse_float_tail(start, positive);
    } else {
      throw error("invalid number");
    }
    unsigned char d = peek_or_null();
    if (d == '.' || d == 'e' || d == 'E') return parse_float_tail(start, positive);
    Number n{};
    if (positive) {
      n.type = Number::U64;
      n.u = significand;
    } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // "-0" and integers below the signed range are floating point numbers.
      n.type = Number::F64;
      n.f = -static_cast<double>(significand);
    } else {
      n.type = Number::I64;
      n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
  }

  // The fraction and exponent after the integer digits; the value is computed from the whole text.
  Number parse_float_tail(std::size_t start, bool positive) {
    if (peek_or_null() == '.') {
      eat();
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) {
        if (peek()) throw peek_error("invalid number");
        throw peek_error("EOF while parsing a value");
      }
    }
    unsigned char e = peek_or_null();
    if (e == 'e' || e == 'E') {
      eat();
      unsigned char sign = peek_or_null();
      if (sign == '+' || sign == '-') eat();
      auto c = next_char();
      if (!c) throw error("EOF while parsing a value");
      if (*c < '0' || *c > '9') throw error("invalid number");
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
    std::string text(s_.substr(start, i_ - start));
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) throw error("number out of range");
    Number n{};
    n.type = Number::F64;
    n.f = v;
    (void)positive;
    return n;
  }

  // --- strings that are read -------------------------------------------------------------------
  std::string parse_str() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size() && !needs_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) throw error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!is_valid_utf8(out)) throw error("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        parse_escape(out);
        start = i_;
        continue;
      }
      ++i_;
      throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void parse_escape(std::string& out) {
    auto c = next_char();
    if (!c) throw error("EOF while parsing a string");
    switch (*c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': parse_unicode_escape(out); break;
      default: throw error("invalid escape");
    }
  }

  std::uint32_t decode_hex_escape() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      throw error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      if (h < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) throw error("invalid escape");
    return v;
  }

  unsigned char peek_or_eof() {
    auto c = peek();
    if (!c) throw error("EOF while parsing a string");
    return *c;
  }

  void parse_unicode_escape(std::string& out) {
    std::uint32_t n = decode_hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) throw error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(n, out);
      return;
    }
    if (peek_or_eof() != '\\') {
      eat();
      throw error("unexpected end of hex escape");
    }
    eat();
    if (peek_or_eof() != 'u') {
      eat();
      throw error("unexpected end of hex escape");
    }
    eat();
    std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error("lone leading surrogate in hex escape");
    append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
  }

  // --- values that are skipped (unknown keys): no recursion, so any depth is safe -----------------
  void ignore_str() {
    for (;;) {
      while (i_ < s_.size() && !needs_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) throw error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        ignore_escape();
        continue;
      }
      throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void ignore_escape() {
    auto c = next_char();
    if (!c) throw error("EOF while parsing a string");
    switch (*c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': decode_hex_escape(); break;
      default: throw error("invalid escape");
    }
  }

  void ignore_integer() {
    unsigned char c = next_char_or_null();
    if (c == '0') {
      unsigned char d = peek_or_null();
      if (d >= '0' && d <= '9') throw peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      throw error("invalid number");
    }
    unsigned char d = peek_or_null();
    if (d == '.') {
      ignore_decimal();
    } else if (d == 'e' || d == 'E') {
      ignore_exponent();
    }
  }

  void ignore_decimal() {
    eat();
    bool digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
      digit = true;
    }
    if (!digit) throw peek_error("invalid number");
    unsigned char d = peek_or_null();
    if (d == 'e' || d == 'E') ignore_exponent();
  }

  void ignore_exponent() {
    eat();
    unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    unsigned char c = next_char_or_null();
    if (c < '0' || c > '9') throw error("invalid number");
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  }

  void ignore_value() {
    std::vector<unsigned char> outer;  // enclosing frames beyond the innermost
    std::optional<unsigned char> enclosing;
    for (;;) {
      auto p = parse_whitespace();
      if (!p) throw peek_error("EOF while parsing a value");
      std::optional<unsigned char> opened;
      switch (*p) {
        case 'n': eat(); parse_ident("ull"); break;
        case 't': eat(); parse_ident("rue"); break;
        case 'f': eat(); parse_ident("alse"); break;
        case '-': eat(); ignore_integer(); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          ignore_integer();
          break;
        case '"': eat(); ignore_str(); break;
        case '[':
        case '{':
          if (enclosing) outer.push_back(*enclosing);
          enclosing.reset();
          eat();
          opened = *p;
          break;
        default: throw peek_error("expected value");
      }

      bool accept_comma;
      unsigned char frame;
      if (opened) {
        accept_comma = false;
        frame = *opened;
      } else if (enclosing) {
        accept_comma = true;
        frame = *enclosing;
      } else {
        return;
      }

      for (;;) {
        auto q = parse_whitespace();
        if (!q) throw peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (*q == ',' && accept_comma) {
          eat();
          break;
        }
        bool closes = (*q == ']' && frame == '[') || (*q == '}' && frame == '{');
        if (!closes) {
          if (accept_comma) throw peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        eat();
        if (outer.empty()) return;
        frame = outer.back();
        outer.pop_back();
        accept_comma = true;
      }

      if (frame == '{') {
        auto q = parse_whitespace();
        if (!q) throw peek_error("EOF while parsing an object");
        if (*q != '"') throw peek_error("key must be a string");
        eat();
        ignore_str();
        auto r = parse_whitespace();
        if (!r) throw peek_error("EOF while parsing an object");
        if (*r != ':') throw peek_error("expected `:`");
        eat();
      }
      enclosing = frame;
    }
  }
};

template <typename T>
JsonParse<T> run(std::string_view text, const char* record, const std::vector<FieldSpec>& fields,
                 const std::function<T(std::vector<FieldValue>&)>& build) {
  JsonParse<T> out;
  std::vector<FieldValue> values(fields.size());
  Reader reader(text);
  try {
    reader.read_record(record, fields, values);
    reader.end();
  } catch (Fault& f) {
    out.error = JsonError{std::move(f.message), f.line, f.column};
    return out;
  }
  out.value = build(values);
  return out;
}

std::string opt_debug(const std::optional<std::string>& v) { return v ? "Some(" + quoted_debug(*v) + ")" : "None"; }
std::string opt_debug(const std::optional<bool>& v) { return v ? (*v ? "Some(true)" : "Some(false)") : "None"; }
const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::debug() const {
  return "Error(" + quoted_debug(message) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
         ")";
}

template <>
JsonParse<StatusAPIResquestBody> parse_json_body<StatusAPIResquestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{{"name", Kind::Text}};
  return run<StatusAPIResquestBody>(text, "StatusAPIResquestBody", fields,
                                    [](auto& v) { return StatusAPIResquestBody{std::move(v[0].text)}; });
}

template <>
JsonParse<UninstallAPIResquestBody> parse_json_body<UninstallAPIResquestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{{"name", Kind::Text}};
  return run<UninstallAPIResquestBody>(text, "UninstallAPIResquestBody", fields,
                                       [](auto& v) { return UninstallAPIResquestBody{std::move(v[0].text)}; });
}

template <>
JsonParse<StartAPIResquestBody> parse_json_body<StartAPIResquestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{{"name", Kind::Text}, {"verbose", Kind::OptionalBool}};
  return run<StartAPIResquestBody>(text, "StartAPIResquestBody", fields, [](auto& v) {
    return StartAPIResquestBody{std::move(v[0].text), v[1].opt_bool};
  });
}

template <>
JsonParse<LogAPIRequestBody> parse_json_body<LogAPIRequestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{{"name", Kind::Text}, {"lines", Kind::Lines}};
  return run<LogAPIRequestBody>(text, "LogAPIRequestBody", fields,
                                [](auto& v) { return LogAPIRequestBody{std::move(v[0].text), v[1].number}; });
}

template <>
JsonParse<ReinitAPIResquestBody> parse_json_body<ReinitAPIResquestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{
      {"name", Kind::Text}, {"version", Kind::OptionalText}, {"force", Kind::Flag}, {"purge", Kind::Flag}};
  return run<ReinitAPIResquestBody>(text, "ReinitAPIResquestBody", fields, [](auto& v) {
    return ReinitAPIResquestBody{std::move(v[0].text), std::move(v[1].opt_text), v[2].flag, v[3].flag};
  });
}

template <>
JsonParse<ReconfigureAPIRequestBody> parse_json_body<ReconfigureAPIRequestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{{"name", Kind::Text}, {"file_path", Kind::OptionalText}};
  return run<ReconfigureAPIRequestBody>(text, "ReconfigureAPIRequestBody", fields, [](auto& v) {
    return ReconfigureAPIRequestBody{std::move(v[0].text), std::move(v[1].opt_text)};
  });
}

template <>
JsonParse<ModifyAPIResquestBody> parse_json_body<ModifyAPIResquestBody>(std::string_view text) {
  static const std::vector<FieldSpec> fields{{"name", Kind::Text}, {"field", Kind::Text}, {"value", Kind::Text}};
  return run<ModifyAPIResquestBody>(text, "ModifyAPIResquestBody", fields, [](auto& v) {
    return ModifyAPIResquestBody{std::move(v[0].text), std::move(v[1].text), std::move(v[2].text)};
  });
}

std::string debug_form(const StatusAPIResquestBody& b) {
  return "StatusAPIResquestBody { name: " + quoted_debug(b.name) + " }";
}

std::string debug_form(const UninstallAPIResquestBody& b) {
  return "UninstallAPIResquestBody { name: " + quoted_debug(b.name) + " }";
}

std::string debug_form(const StartAPIResquestBody& b) {
  return "StartAPIResquestBody { name: " + quoted_debug(b.name) + ", verbose: " + opt_debug(b.verbose) + " }";
}

std::string debug_form(const LogAPIRequestBody& b) {
  return "LogAPIRequestBody { name: " + quoted_debug(b.name) + ", lines: " + std::to_string(b.lines) + " }";
}

std::string debug_form(const ReinitAPIResquestBody& b) {
  return "ReinitAPIResquestBody { name: " + quoted_debug(b.name) + ", version: " + opt_debug(b.version) +
         ", force: " + bool_text(b.force) + ", purge: " + bool_text(b.purge) + " }";
}

std::string debug_form(const ReconfigureAPIRequestBody& b) {
  return "ReconfigureAPIRequestBody { name: " + quoted_debug(b.name) + ", file_path: " + opt_debug(b.file_path) +
         " }";
}

std::string debug_form(const ModifyAPIResquestBody& b) {
  const std::string shown = is_secret_field(b.field) ? mask(b.value) : b.value;
  return "ModifyAPIResquestBody { name: " + quoted_debug(b.name) + ", field: " + quoted_debug(b.field) +
         ", value: " + quoted_debug(shown) + " }";
}

std::string quoted_debug(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    std::uint32_t cp = 0;
    if (c < 0x20 || c == 0x7F) {
      cp = c;
    } else if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      // C1 control characters
      cp = (static_cast<unsigned char>(text[k + 1]) & 0x3F) | 0x80;
      ++k;
    } else {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      unsigned d = (cp >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    out += '}';
  }
  out += '"';
  return out;
}

std::string json_string(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string error_response_body(std::string_view error) { return "{\"error\":" + json_string(error) + "}"; }

}  // namespace orvik::api
