/*
 * Reads one JSON record, an object or a list, against a list of field descriptors and fills one
 * JsonFieldValue per field; it also escapes text into JSON strings for output. read_json_record
 * runs a Reader over the text. read_record visits the object's keys or the list's entries, reads
 * each known field by its kind, and skips the values of unknown keys without recursion; end() then
 * allows only whitespace. Every fault is thrown as a Fault, and one raised without a position
 * takes the reader's position once the record's close has been attempted. read_json_record turns
 * the caught fault into a JsonError with line and column.
 */
#include "api/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "common/text.h"

namespace orvik::api {

namespace {

// A reader fault. Faults raised by the record rules (missing, duplicate, invalid length, invalid type of a
// visited value) get their position where the enclosing value ends, so they start without one.
struct Fault {
  std::string message;
  bool positioned = false;
  // Lines count from 1. The column counts bytes, so it is the 1-based column of the byte just
  // before the index given to at_index.
  std::size_t line = 0;
  std::size_t column = 0;
};

using Kind = JsonFieldKind;

// In a list, only Count and Bool entries may be missing, and only at the end; in an object, every
// kind but Text may be missing.
bool has_default(Kind k) { return k == Kind::Count || k == Kind::Bool; }
bool may_be_absent(Kind k) { return k != Kind::Text; }

// Count takes the field's own default_count and Bool takes false. Optional kinds are left as the
// JsonFieldValue was built.
void apply_default(const JsonField& field, JsonFieldValue& v) {
  if (field.kind == Kind::Count) v.count = field.default_count;
  if (field.kind == Kind::Bool) v.flag = false;
}

// Numbers as the reader classifies them: non-negative integers, negative integers, everything else.
struct Number {
  // Only the member that matches type is set; the others stay zero.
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
  // Scientific to_chars without a precision gives the shortest digits that read back to the same
  // double, e.g. "1e+02" for 100.0. Those digits and that exponent are laid out again below.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  // kk is where the decimal point falls, counted from the first digit, and k is how many zeros
  // follow the digits. For 100.0: digits "1", exp10 2, kk 3, k 2, giving "100.0". For 1.5: digits
  // "15", kk 1, k -1, giving "1.5".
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
    // For 0.001: exp10 is -3 and kk is -2, so the output is "0.", then two zeros, then "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Outside those ranges the exponent printed is kk - 1. For 1e300, kk is 301 and the output is
    // "1e300". For 1.8446744073709552e19, kk is 20, past 16, so it stays scientific.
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

// Names a number the way the "invalid type" and "invalid value" messages quote it, e.g. "integer
// `-3`" or "floating point `1.5`".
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

// The bytes that stop scan_str's fast run: the closing quote, a backslash, or a control byte,
// which a string may not hold raw.
bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The list or object is visited with faults caught, and end_record still runs afterwards; its
  // own fault counts only when the visit had none. fix_position then gives an unpositioned fault
  // the position of the last byte read at that point.
  void read_record(std::string_view record, std::span<const JsonField> fields, std::vector<JsonFieldValue>& values) {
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
        end_record(*p == '[' ? ']' : '}');
      } catch (Fault& f) {
        if (!err) err = std::move(f);
      }
      ++remaining_depth_;
    } else {
      // A value that is neither list nor object is read to its end and named in an "invalid type
      // ..., expected struct" fault.
      err = peek_invalid_type("struct " + std::string(record));
    }
    if (err) throw fix_position(std::move(*err));
  }

  // Only whitespace may follow the record; any other byte is a "trailing characters" fault at that
  // byte.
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
  // At the end of the text this gives 0, which none of the callers' byte tests accept, so running
  // out reads as a wrong byte.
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
  // Skips only space, LF, tab and CR, and returns the next byte without consuming it; it returns
  // nothing at the end of the text.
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

  // null, true or false when `c`, the byte in the way, starts one: reads it and returns how "invalid type"
  // messages name it.
  std::optional<std::string_view> read_literal(unsigned char c) {
    struct Literal {
      unsigned char first;
      std::string_view rest;
      std::string_view named;
    };
    static constexpr Literal kLiterals[] = {
        {'n', "ull", "null"}, {'t', "rue", "boolean `true`"}, {'f', "alse", "boolean `false`"}};
    // The first byte is consumed before the rest is checked. "nul" at the end is an EOF fault and
    // "nil" is an "expected ident" fault, both at the last byte read. When c starts no literal,
    // nothing is consumed and nothing is returned.
    for (const auto& l : kLiterals) {
      if (c != l.first) continue;
      eat();
      for (char expected : l.rest) {
        auto got = next_char();
        if (!got) throw error("EOF while parsing a value");
        if (*got != static_cast<unsigned char>(expected)) throw error("expected ident");
      }
      return l.named;
    }
    return std::nullopt;
  }

  // --- records ---------------------------------------------------------------------------------
  void visit_map(std::span<const JsonField> fields, std::vector<JsonFieldValue>& values) {
    // seen marks each field already read from this object, so a second copy of a known key is
    // refused before its colon or value is read.
    std::vector<bool> seen(fields.size());
    bool first = true;
    while (auto key = next_key(first)) {
      std::size_t idx = fields.size();
      // There is no break: if two descriptors share a name, the later one receives the value.
      for (std::size_t k = 0; k < fields.size(); ++k)
        if (*key == fields[k].name) idx = k;
      // An unknown key still needs a colon and a well-formed value, which ignore_value skips at
      // any depth.
      if (idx == fields.size()) {
        parse_object_colon();
        ignore_value();
        continue;
      }
      if (seen[idx]) throw unpositioned(std::string("duplicate field `") + fields[idx].name + "`");
      parse_object_colon();
      read_field(fields[idx].kind, values[idx]);
      seen[idx] = true;
    }
    // Once the object is read, a missing Text field is a fault and any other missing field gets
    // apply_default.
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (seen[k]) continue;
      if (!may_be_absent(fields[k].kind)) throw unpositioned(std::string("missing field `") + fields[k].name + "`");
      apply_default(fields[k], values[k]);
    }
  }

  // Entries fill fields by position. Example: with record "R", fields Text, Count and
  // OptionalText, and the list ["a"], the Count is defaulted and k = 2 then fails with "invalid
  // length 2, expected struct R with 3 elements". Entries beyond the last field are left for
  // end_record.
  void visit_seq(std::string_view record, std::span<const JsonField> fields, std::vector<JsonFieldValue>& values) {
    bool first = true;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (next_entry(first, ']')) {
        read_field(fields[k].kind, values[k]);
        continue;
      }
      if (has_default(fields[k].kind)) {
        apply_default(fields[k], values[k]);
        continue;
      }
      throw unpositioned("invalid length " + std::to_string(k) + ", expected struct " + std::string(record) +
                         " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
  }

  // A key must be a string. It goes through parse_str, so it is unescaped and UTF-8-checked like
  // any kept string before it is compared.
  std::optional<std::string> next_key(bool& first) {
    auto p = next_entry(first, '}');
    if (!p) return std::nullopt;
    if (*p == '"') {
      eat();
      return parse_str();
    }
    throw peek_error("key must be a string");
  }

  // The first byte of the next entry of an object or list (after its comma), or nothing at its end.
  std::optional<unsigned char> next_entry(bool& first, unsigned char close) {
    // first turns false at the first entry, and a comma is accepted only after that. A close right
    // after a comma is a trailing comma, and "[1 2]" fails with "expected `,` or `]`" at the 2.
    auto p = parse_whitespace();
    if (p && *p == close) return std::nullopt;
    if (p && *p == ',' && !first) {
      eat();
      p = parse_whitespace();
    } else if (p) {
      if (!first) throw peek_error(comma_or_close_text(close));
      first = false;
    } else {
      throw peek_error(eof_text(close));
    }
    if (!p) throw peek_error("EOF while parsing a value");
    if (*p == close) throw peek_error("trailing comma");
    return p;
  }

  // Texts that name an object or a list by its closing character.
  static const char* eof_text(unsigned char close) {
    return close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  }
  static const char* comma_or_close_text(unsigned char close) {
    return close == '}' ? "expected `,` or `}`" : "expected `,` or `]`";
  }

  void parse_object_colon() {
    auto p = parse_whitespace();
    if (!p) throw peek_error(eof_text('}'));
    if (*p != ':') throw peek_error("expected `:`");
    eat();
  }

  // The close of the record's object or list. A comma after an object's last field is the fault itself;
  // after a list's last element it is one only when the list closes right after it.
  void end_record(unsigned char close) {
    // With two fields, "[1,2,]" is a trailing-comma fault and "[1,2,3]" is a "trailing characters"
    // fault.
    auto p = parse_whitespace();
    if (!p) throw peek_error(eof_text(close));
    if (*p == close) {
      eat();
      return;
    }
    if (*p == ',') {
      if (close == '}') throw peek_error("trailing comma");
      eat();
      auto q = parse_whitespace();
      if (q && *q == close) throw peek_error("trailing comma");
    }
    throw peek_error("trailing characters");
  }

  // --- typed values ----------------------------------------------------------------------------
  void read_field(Kind kind, JsonFieldValue& v) {
    // Each kind reads the next value with its own reader; the optional kinds take null as none.
    switch (kind) {
      case Kind::Text: v.text = read_text(); break;
      case Kind::OptionalText: v.optional_text = read_null() ? std::nullopt : std::optional(read_text()); break;
      case Kind::OptionalBool: v.optional_bool = read_null() ? std::nullopt : std::optional(read_bool()); break;
      case Kind::Bool: v.flag = read_bool(); break;
      case Kind::Count: v.count = read_u64(); break;
    }
  }

  // An optional value: `null` is none, anything else is read as the value itself.
  bool read_null() {
    // Only a value starting with 'n' is consumed here. read_literal then insists on the full
    // "null" and returns a name, which the && turns into true.
    auto p = parse_whitespace();
    return p && *p == 'n' && read_literal(*p);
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
    // read_literal consumes the whole literal; p still holds its first byte, and that byte decides
    // the result.
    if (*p == 't' || *p == 'f') {
      read_literal(*p);
      return *p == 't';
    }
    throw peek_invalid_type("a boolean");
  }

  // A negative integer is an "invalid value"; any other number, including an integer past the u64
  // range that was read as floating point, is an "invalid type". For example, "-3" gives "invalid
  // value: integer `-3`, expected u64".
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
    // A literal, number or string is consumed first, so the fault lands on its last byte. A list
    // or map is named from its first byte only. A byte that starts no value gives "expected value"
    // at that byte.
    if (auto named = read_literal(peek_or_null()))
      return error("invalid type: " + std::string(*named) + ", expected " + expected);
    std::string found;
    switch (peek_or_null()) {
      case '-':
        eat();
        found = describe(parse_integer(false));
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        found = describe(parse_integer(true));
        break;
      case '"':
        eat();
        found = "string " + quoted_text(parse_str());
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: return peek_error("expected value");
    }
    return error("invalid type: " + found + ", expected " + expected);
  }

  // --- numbers that are read -------------------------------------------------------------------
  Number parse_integer(bool positive) {
    // start backs up over the '-' already eaten, so a floating point tail reparses the sign
    // together with the digits.
    std::size_t start = positive ? i_ : i_ - 1;
    auto c = next_char();
    if (!c) throw error("EOF while parsing a value");
    std::uint64_t significand = 0;
    if (*c == '0') {
      unsigned char d = peek_or_null();
      // A leading zero may not be followed by another digit, so "01" is an invalid number.
      if (d >= '0' && d <= '9') throw peek_error("invalid number");
    } else if (*c >= '1' && *c <= '9') {
      significand = *c - '0';
      bool overflow = false;
      for (;;) {
        unsigned char d = peek_or_null();
        if (d < '0' || d > '9') break;
        std::uint64_t digit = d - '0';
        // Overflow is caught before multiplying: significand > (UINT64_MAX - digit) / 10 means
        // significand * 10 + digit would pass UINT64_MAX. The remaining digits are still consumed
        // and the whole text is reread as floating point, so 18446744073709551616 becomes
        // 1.8446744073709552e19.
        if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
      }
      if (overflow) return parse_float_tail(start);
    } else {
      throw error("invalid number");
    }
    unsigned char d = peek_or_null();
    if (d == '.' || d == 'e' || d == 'E') return parse_float_tail(start);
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
      // The negation is done in unsigned arithmetic, so a magnitude of INT64_MAX + 1 maps to
      // INT64_MIN without signed overflow. "-9223372036854775808" stays an integer; one less is
      // floating point.
      n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
  }

  // The fraction and exponent after the integer digits; the value is computed from the whole text.
  Number parse_float_tail(std::size_t start) {
    // A '.' needs at least one digit after it. "1.e5" is an invalid number at the 'e', and "1." at
    // the end of the text is an EOF fault.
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
    // strtod reads the exact text just checked, and only an infinite result is refused: 1e400 is
    // "number out of range", while 1e-400 reads as zero.
    if (std::isinf(v)) throw error("number out of range");
    Number n{};
    n.type = Number::F64;
    n.f = v;
    return n;
  }

  // --- strings ---------------------------------------------------------------------------------
  std::string parse_str() {
    std::string out;
    scan_str(&out);
    return out;
  }

  // Skipped values: no UTF-8 or surrogate checks, only the form.
  void ignore_str() { scan_str(nullptr); }

  // The rest of a string after its opening quote, kept in `out` unless that is null.
  void scan_str(std::string* out) {
    // Each run of ordinary bytes is copied in one append when a quote or backslash ends it; start
    // then moves past each escape.
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size() && !needs_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) throw error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"' || c == '\\') {
        if (out) out->append(s_.substr(start, i_ - start));
        ++i_;
      }
      if (c == '"') {
        // Only kept strings are checked as UTF-8, and only after all their escapes are decoded.
        if (out && !is_valid_utf8(*out)) throw error("invalid unicode code point");
        return;
      }
      if (c == '\\') {
        scan_escape(out);
        start = i_;
        continue;
      }
      if (out) ++i_;  // a kept string's fault is placed past the control character, a skipped one's before it
      throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // "\/" is accepted, and any byte outside this table other than 'u' is an invalid escape.
  void scan_escape(std::string* out) {
    static constexpr std::pair<char, char> kSimple[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                        {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};
    auto c = next_char();
    if (!c) throw error("EOF while parsing a string");
    for (const auto& [code, meaning] : kSimple) {
      if (*c != static_cast<unsigned char>(code)) continue;
      if (out) *out += meaning;
      return;
    }
    if (*c != 'u') throw error("invalid escape");
    if (out) {
      parse_unicode_escape(*out);
    } else {
      decode_hex_escape();
    }
  }

  std::uint32_t decode_hex_escape() {
    // With fewer than four bytes left, the reader jumps to the end so the EOF fault points there.
    // All four digits are read before any is judged, so an invalid escape is placed at the fourth.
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
    // A value from DC00 to DFFF cannot start a character and is refused. Values outside D800 to
    // DBFF are whole characters.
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
  void ignore_integer() {
    // Follows the same form rules as parse_integer without building a value, so a skipped number
    // has no range limit.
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

  // Walks any nesting with an explicit stack instead of recursion: enclosing is the innermost open
  // frame and outer holds the frames around it, so depth costs heap bytes rather than call stack.
  void ignore_value() {
    // A frame is an open object or list, named by its closing character.
    std::vector<unsigned char> outer;  // enclosing frames beyond the innermost
    std::optional<unsigned char> enclosing;
    for (;;) {
      auto p = parse_whitespace();
      if (!p) throw peek_error("EOF while parsing a value");
      std::optional<unsigned char> opened;
      switch (*p) {
        case 'n': case 't': case 'f': read_literal(*p); break;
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
          opened = *p == '[' ? ']' : '}';
          break;
        default: throw peek_error("expected value");
      }

      bool accept_comma;
      unsigned char frame;
      // Right after an opening bracket no comma may come: the next byte is either the close or the
      // first entry.
      if (opened) {
        accept_comma = false;
        frame = *opened;
      } else if (enclosing) {
        accept_comma = true;
        frame = *enclosing;
      } else {
        // A scalar with no enclosing frame is the whole skipped value.
        return;
      }

      // After a value, a comma moves on to the next entry of the same frame. A close ends that
      // frame, and the loop keeps looking for a comma or close of the frame outside it. For
      // "[1,[2]]", the inner "]" pops back to the outer frame, and the last "]" finds outer empty
      // and returns.
      for (;;) {
        auto q = parse_whitespace();
        if (!q) throw peek_error(eof_text(frame));
        if (*q == ',' && accept_comma) {
          eat();
          break;
        }
        if (*q != frame) {
          if (accept_comma) throw peek_error(comma_or_close_text(frame));
          break;
        }
        eat();
        if (outer.empty()) return;
        frame = outer.back();
        outer.pop_back();
        accept_comma = true;
      }

      // Each new entry of an object starts with a key and a colon, read here before the outer loop
      // reads its value.
      if (frame == '}') {
        auto q = parse_whitespace();
        if (!q) throw peek_error(eof_text('}'));
        if (*q != '"') throw peek_error("key must be a string");
        eat();
        ignore_str();
        parse_object_colon();
      }
      enclosing = frame;
    }
  }
};

}  // namespace

JsonParse<std::vector<JsonFieldValue>> read_json_record(std::string_view text, std::string_view record,
                                                        std::span<const JsonField> fields) {
  JsonParse<std::vector<JsonFieldValue>> out;
  // One value per field. On a fault only error is set; value is set only when both the record and
  // end() succeed.
  std::vector<JsonFieldValue> values(fields.size());
  Reader reader(text);
  try {
    reader.read_record(record, fields, values);
    reader.end();
  } catch (Fault& f) {
    out.error = JsonError{std::move(f.message), f.line, f.column};
    return out;
  }
  out.value = std::move(values);
  return out;
}

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::debug() const {
  // The message may quote a whole string of the body.
  return "Error(" + logged_quoted(message) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
         ")";
}

std::string json_string(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  const std::string text = orvik::text::lossy_text(raw);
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

}  // namespace orvik::api
