/*
 * Reads a TOML configuration into OrvikConfiguration and writes one back as TOML text.
 * new_from_file checks the path and reads the file. new_from_text checks that the text is UTF-8,
 * parses it with the toml library and lower-cases every key, refusing keys that differ only in
 * case. It then converts the document through per-record tables of Field entries, each pairing a
 * key with a converter chosen by the member's type. Faults travel as optional strings (Err) and
 * surface as IoError Other. debug() renders records with secrets masked; to_toml writes every
 * section in a fixed order, with optional values only when set.
 */
#include "orvikconfig/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/secret.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "orvikconfig/toml_text.h"

namespace orvik::orvikconfig {

DbCredentials default_db_credentials() {
  return {settings::kDefaultDbUser, settings::kDefaultDbPassword, settings::kDefaultDbName};
}

namespace {

namespace fs = std::filesystem;
using Err = std::optional<std::string>;

// ---------- reading ----------

// The file as the error texts show it: relative to the working directory when it lies below it.
std::string display_path(const fs::path& path) {
  // The error_code overload keeps a missing or unreadable working directory from throwing; the
  // path is then shown as given.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return path.native();
  fs::path abs = path.is_absolute() ? path : cwd / path;
  auto a = abs.begin();
  // Walks the working directory's components alongside the absolute path's. A mismatch, or the
  // path running out first, means it is not below the directory, so it is shown absolute.
  for (auto c = cwd.begin(); c != cwd.end(); ++c, ++a) {
    if (c->empty()) continue;  // trailing separator of the working directory
    if (a == abs.end() || *a != *c) return abs.native();
  }
  // The components left over form the relative text: with /srv/orvik as working directory,
  // /srv/orvik/conf/a.toml shows as "conf/a.toml".
  fs::path rel;
  for (; a != abs.end(); ++a) rel /= *a;
  return rel.native();
}

// Carries the display path into every error text; it is built once per read.
struct Ctx {
  std::string file;  // display form
};

// Text of a date or time value as TOML writes it.
std::string datetime_text(const toml::node& n) { return toml_text::value_text(n); }

// Dates and times count as strings: they convert to their TOML text.
bool is_stringish(const toml::node& n) {
  return n.is_string() || n.is_date() || n.is_time() || n.is_date_time();
}

std::string string_of(const toml::node& n) {
  return n.is_string() ? n.as_string()->get() : datetime_text(n);
}

// How a refused value is described in a conversion error.
std::string found_text(const toml::node& n) {
  // Wording for refused values, e.g. an integer 70000 reads "64-bit integer `70000`". Anything not
  // a scalar or a table is an array, hence "sequence".
  if (is_stringish(n)) return "string " + quoted_text(string_of(n));
  if (n.is_integer()) return "64-bit integer `" + std::to_string(n.as_integer()->get()) + "`";
  if (n.is_floating_point()) return "floating point `" + toml_text::plain_float(n.as_floating_point()->get()) + "`";
  if (n.is_boolean()) return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
  if (n.is_table()) return "map";
  return "sequence";
}

// E.g. "invalid type: map, expected an integer for key `redis.port` in conf/a.toml".
std::string type_error(const std::string& found, const char* expected, const std::string& key, const Ctx& ctx) {
  return "invalid type: " + found + ", expected " + expected + " for key `" + key + "` in " + ctx.file;
}

// Optional sign ("-" only when allowed) followed by one or more ASCII digits, within 64 bits.
bool parse_decimal(std::string_view s, bool allow_minus, int64_t* out_signed, uint64_t* out_unsigned) {
  bool negative = false;
  // A leading "+" is always accepted; "-" only when allow_minus is set, otherwise the text is
  // refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') {
      if (!allow_minus) return false;
      negative = true;
    }
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // A 128-bit accumulator lets the per-digit check run without wrapping. The loop stops once the
  // value passes 2^64, so arbitrarily long digit runs stay bounded.
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) + 1) return false;
  }
  // When an unsigned result is asked for it takes precedence. Only magnitude matters here, since
  // callers pass allow_minus false. "18446744073709551616" (2^64) survives the loop but is refused
  // here.
  if (out_unsigned) {
    if (v > std::numeric_limits<uint64_t>::max()) return false;
    *out_unsigned = static_cast<uint64_t>(v);
    return true;
  }
  if (negative) {
    // A negative value may reach 2^63, so "-9223372036854775808" is accepted. The negation is done
    // in 128 bits to avoid int64 overflow; positive values stop at 2^63-1.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
    *out_signed = static_cast<int64_t>(-static_cast<__int128>(v));
  } else {
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
    *out_signed = static_cast<int64_t>(v);
  }
  return true;
}

Err to_text(const toml::node& n, const std::string& key, const Ctx& ctx, std::string& out) {
  // Every scalar becomes text: integer 5432 gives "5432", true gives "true", a float its
  // plain_float form. Only tables and arrays are refused.
  if (is_stringish(n)) out = string_of(n);
  else if (n.is_integer()) out = std::to_string(n.as_integer()->get());
  else if (n.is_floating_point()) out = toml_text::plain_float(n.as_floating_point()->get());
  else if (n.is_boolean()) out = n.as_boolean()->get() ? "true" : "false";
  else return type_error(found_text(n), "a string", key, ctx);
  return std::nullopt;
}

// A number the service reads is written as an integer, bare or as its decimal text. The format's reading rules
// would also take a boolean or a word ("yes", "off") as 1 or 0 and round a float: a boolean is no port, so
// such a value is refused with its key.
Err to_i32(const toml::node& n, const std::string& key, const Ctx& ctx, int32_t& out) {
  int64_t v = 0;
  // Accepts a bare integer or decimal text such as "5432", "-1" or "+8". A float such as 5432.0 or
  // a boolean is refused as not an integer.
  if (n.is_integer()) v = n.as_integer()->get();
  else if (!is_stringish(n) || !parse_decimal(string_of(n), true, &v, nullptr))
    return type_error(found_text(n), "an integer", key, ctx);
  // The range check comes after parsing, so "3000000000" parses as 64-bit and is then refused for
  // not fitting 32 bits.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return "invalid type: 64-bit integer `" + std::to_string(v) + "`, expected an signed 32 bit integer for key `" +
           key + "`";
  out = static_cast<int32_t>(v);
  return std::nullopt;
}

Err to_u16(const toml::node& n, const std::string& key, const Ctx& ctx, uint16_t& out) {
  uint64_t v = 0;
  if (n.is_integer()) {
    int64_t i = n.as_integer()->get();
    // A negative bare integer is refused with the unsigned wording. As text, "-1" fails to parse
    // and is refused as not an integer.
    if (i < 0) return type_error(found_text(n), "an unsigned 64 bit or less integer", key, ctx);
    v = static_cast<uint64_t>(i);
  } else if (!is_stringish(n) || !parse_decimal(string_of(n), false, nullptr, &v)) {
    return type_error(found_text(n), "an integer", key, ctx);
  }
  // E.g. port 70000 is refused here, while 65535 passes.
  if (v > 65535)
    return "invalid type: 64-bit unsigned integer `" + std::to_string(v) +
           "`, expected an unsigned 16 bit integer for key `" + key + "`";
  out = static_cast<uint16_t>(v);
  return std::nullopt;
}

// Whether the service reads a flag: one it reads is a boolean, bare or as the text true or false; one it only
// carries takes every form of the format's reading rules (a number, "on", "no", ...).
enum class Flag { Read, Carried };

// A flag's texts, in any letter case; `own`: the boolean's own text, the only one a flag that is read takes.
struct FlagText {
  std::string_view text;
  bool value;
  bool own;
};
// A read flag accepts only "true" and "false" in any letter case, e.g. "TRUE". A carried flag also
// takes "1", "on", "yes", "0", "off" and "no".
constexpr FlagText kFlagTexts[] = {{"true", true, true}, {"false", false, true}, {"1", true, false},
                                   {"on", true, false},  {"yes", true, false},   {"0", false, false},
                                   {"off", false, false}, {"no", false, false}};

Err to_bool(const toml::node& n, const std::string& key, const Ctx& ctx, bool& out, Flag flag) {
  const auto refused = [&](const std::string& found) { return type_error(found, "a boolean", key, ctx); };
  if (n.is_boolean()) {
    out = n.as_boolean()->get();
  } else if (is_stringish(n)) {
    // Lower-cased before the lookup, so "Yes" matches "yes"; the refusal quotes the lower-cased
    // text.
    const std::string lower = toml_text::unicode_lower(string_of(n));
    const auto* t = std::find_if(std::begin(kFlagTexts), std::end(kFlagTexts), [&](const FlagText& f) {
      return f.text == lower && (f.own || flag == Flag::Carried);
    });
    if (t == std::end(kFlagTexts)) return refused("string " + quoted_text(lower));
    out = t->value;
  } else if (flag == Flag::Carried && n.is_integer()) {
    out = n.as_integer()->get() != 0;
  } else if (flag == Flag::Carried && n.is_floating_point()) {
    out = n.as_floating_point()->get() != 0.0;
  } else {
    return refused(found_text(n));
  }
  return std::nullopt;
}

// One field of a record: its key, whether it is required, and how a value is stored into it.
template <typename R>
struct Field {
  const char* name;
  bool required;
  // The key passed in is the full path used in messages: "redis.port" for the table form,
  // "redis[2]" for the array form.
  std::function<Err(R&, const toml::node&, const std::string&, const Ctx&)> set;
};

template <typename R>
Field<R> field(const char* name, std::string R::*m) {
  // The member pointer's type selects the converter and whether the key is required: plain members
  // are required, optional members are not.
  return {name, true, [m](R& r, const toml::node& n, const std::string& k, const Ctx& c) { return to_text(n, k, c, r.*m); }};
}
template <typename R>
Field<R> field(const char* name, std::optional<std::string> R::*m) {
  // Converts into a local first, so a refused value leaves the optional unset rather than
  // half-written.
  return {name, false, [m](R& r, const toml::node& n, const std::string& k, const Ctx& c) -> Err {
            std::string v;
            if (Err e = to_text(n, k, c, v)) return e;
            r.*m = std::move(v);
            return std::nullopt;
          }};
}
template <typename R>
Field<R> field(const char* name, int32_t R::*m) {
  return {name, true, [m](R& r, const toml::node& n, const std::string& k, const Ctx& c) { return to_i32(n, k, c, r.*m); }};
}
template <typename R>
Field<R> field(const char* name, std::optional<int32_t> R::*m) {
  return {name, false, [m](R& r, const toml::node& n, const std::string& k, const Ctx& c) -> Err {
            int32_t v = 0;
            if (Err e = to_i32(n, k, c, v)) return e;
            r.*m = v;
            return std::nullopt;
          }};
}
template <typename R>
Field<R> field(const char* name, uint16_t R::*m) {
  return {name, true, [m](R& r, const toml::node& n, const std::string& k, const Ctx& c) { return to_u16(n, k, c, r.*m); }};
}
// Flags are read unless the table marks them Carried.
template <typename R>
Field<R> field(const char* name, bool R::*m, Flag flag = Flag::Read) {
  return {name, true,
          [m, flag](R& r, const toml::node& n, const std::string& k, const Ctx& c) { return to_bool(n, k, c, r.*m, flag); }};
}
template <typename R>
Field<R> field(const char* name, std::optional<bool> R::*m) {
  return {name, false, [m](R& r, const toml::node& n, const std::string& k, const Ctx& c) -> Err {
            bool v = false;
            if (Err e = to_bool(n, k, c, v, Flag::Read)) return e;
            r.*m = v;
            return std::nullopt;
          }};
}

const std::vector<Field<PostgresConfig>>& postgres_fields() {
  using R = PostgresConfig;
  // The order here fixes both the order in which faults are found and the element positions of a
  // section written as an array. The function-local static is built once, on first use.
  static const std::vector<Field<R>> f = {field("version", &R::version), field("dbhost", &R::dbhost),
                                          field("dbport", &R::dbport),   field("dbuser", &R::dbuser),
                                          field("dbpassword", &R::dbpassword), field("dbname", &R::dbname)};
  return f;
}

const std::vector<Field<MosquittoConfig>>& mosquitto_fields() {
  using R = MosquittoConfig;
  static const std::vector<Field<R>> f = {
      field("version", &R::version), field("host", &R::host),     field("port", &R::port),
      field("dbhost", &R::dbhost),   field("dbport", &R::dbport), field("dbuser", &R::dbuser),
      field("dbpassword", &R::dbpassword), field("dbname", &R::dbname)};
  return f;
}

const std::vector<Field<RedisConfig>>& redis_fields() {
  using R = RedisConfig;
  static const std::vector<Field<R>> f = {field("version", &R::version), field("host", &R::host),
                                          field("port", &R::port), field("password", &R::password)};
  return f;
}

const std::vector<Field<OrvikCoreConfig>>& core_fields() {
  using R = OrvikCoreConfig;
  static const std::vector<Field<R>> f = {
      field("version", &R::version),         field("use_ssl", &R::use_ssl),
      field("ssl_file_path", &R::ssl_file_path), field("server_name", &R::server_name),
      field("app_url", &R::app_url),         field("ota_url", &R::ota_url),
      field("ota_token", &R::ota_token),     field("mqtt_port", &R::mqtt_port),
      field("mqtt_mask_port", &R::mqtt_mask_port), field("port", &R::port),
      field("dbhost", &R::dbhost),           field("dbport", &R::dbport),
      field("dbuser", &R::dbuser),           field("dbpassword", &R::dbpassword),
      field("dbname", &R::dbname),           field("report_server", &R::report_server),
      field("report_data_port", &R::report_data_port), field("record_cabinet_data", &R::record_cabinet_data)};
  return f;
}

const std::vector<Field<OrvikWebConfig>>& web_fields() {
  using R = OrvikWebConfig;
  // Only the port is read: the site carries the rest.
  static const std::vector<Field<R>> f = {field("version", &R::version),
                                          field("nginx_bypass", &R::nginx_bypass, Flag::Carried),
                                          field("use_ssl", &R::use_ssl, Flag::Carried),
                                          field("ssl_file_path", &R::ssl_file_path),
                                          field("server_name", &R::server_name),
                                          field("port", &R::port)};
  return f;
}

// How a section value that is neither a table nor an array is described.
std::string found_scalar_for_struct(const toml::node& n) {
  if (is_stringish(n)) return "string " + quoted_text(string_of(n));
  if (n.is_integer()) return "integer `" + std::to_string(n.as_integer()->get()) + "`";
  if (n.is_floating_point()) {
    double d = n.as_floating_point()->get();
    std::string s = toml_text::plain_float(d);
    if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
    return "floating point `" + s + "`";
  }
  return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
}

// In the table form, keys not in the field list are ignored. A required field that is absent is
// reported only after all present fields converted, and the first missing one in field order is
// named.
template <typename R>
Err convert_record(const toml::node& node, const std::string& key, const char* struct_name,
                   const std::vector<Field<R>>& fields, const Ctx& ctx, R& out) {
  if (const toml::table* t = node.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (size_t i = 0; i < fields.size(); ++i) {
      // Lookup by the lower-case field name works because the document's keys were already folded.
      const toml::node* v = t->get(fields[i].name);
      if (!v) continue;
      seen[i] = true;
      if (Err e = fields[i].set(out, *v, key + "." + fields[i].name, ctx)) return e;
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return std::string("missing field `") + fields[i].name + "`";
    return std::nullopt;
  }
  if (const toml::array* a = node.as_array()) {
    // In the array form, fields are taken by position, and every field, optional ones too, must be
    // present. Extra elements are ignored; e.g. redis = ["1", "localhost", 6379, "pw"] fills
    // version, host, port and password.
    if (a->size() < fields.size())
      return "invalid length " + std::to_string(a->size()) + ", expected struct " + struct_name + " with " +
             std::to_string(fields.size()) + " elements";
    for (size_t i = 0; i < fields.size(); ++i)
      if (Err e = fields[i].set(out, *a->get(i), key + "[" + std::to_string(i) + "]", ctx)) return e;
    return std::nullopt;
  }
  return "invalid type: " + found_scalar_for_struct(node) + ", expected struct " + struct_name;
}

// Key folding: every key lower-cased at every level; two keys that fold alike are refused.
Err fold_node(const toml::node& in, const std::string& path, const Ctx& ctx, toml::table* tdst, const std::string& key,
              toml::array* adst);

Err fold_table(const toml::table& in, const std::string& path, const Ctx& ctx, toml::table& out) {
  for (auto&& [k, v] : in) {
    std::string lower = toml_text::unicode_lower(k.str());
    std::string sub = path.empty() ? lower : path + "." + lower;
    // out already holds the keys folded earlier, so a second key folding the same way is refused:
    // "Port" and "port" under [redis] give "duplicate key `redis.port`".
    if (out.contains(lower))
      return "duplicate key `" + sub + "` in " + ctx.file + ": keys that differ only in letter case are not allowed";
    if (Err e = fold_node(v, sub, ctx, &out, lower, nullptr)) return e;
  }
  return std::nullopt;
}

Err fold_node(const toml::node& in, const std::string& path, const Ctx& ctx, toml::table* tdst, const std::string& key,
              toml::array* adst) {
  if (const toml::table* t = in.as_table()) {
    toml::table folded;
    // The inline flag is kept so the folded table matches the parsed one.
    folded.is_inline(t->is_inline());
    if (Err e = fold_table(*t, path, ctx, folded)) return e;
    if (tdst) tdst->insert(key, std::move(folded));
    else adst->push_back(std::move(folded));
    return std::nullopt;
  }
  if (const toml::array* a = in.as_array()) {
    toml::array folded;
    // Array elements are folded recursively under index paths such as "postgres[0]", so tables
    // inside arrays are folded and checked too.
    for (size_t i = 0; i < a->size(); ++i)
      if (Err e = fold_node(*a->get(i), path + "[" + std::to_string(i) + "]", ctx, nullptr, "", &folded)) return e;
    if (tdst) tdst->insert(key, std::move(folded));
    else adst->push_back(std::move(folded));
    return std::nullopt;
  }
  // Scalars of every type are copied unchanged into the destination table or array.
  in.visit([&](const auto& value) {
    if (tdst) tdst->insert(key, value);
    else adst->push_back(value);
  });
  return std::nullopt;
}

Result<std::string> read_text(const fs::path& path) { return read_file_bytes(path); }

// Only for the trace log: the section is converted into a throwaway record, and the result, Ok
// with the masked debug text or Err with the fault, is logged and discarded.
template <typename R>
void trace_section(const toml::table& doc, const char* key, const char* struct_name, const std::vector<Field<R>>& fields,
                   const Ctx& ctx) {
  std::string rendering;
  if (const toml::node* n = doc.get(key)) {
    R record;
    if (Err e = convert_record(*n, key, struct_name, fields, ctx, record)) rendering = "Err(" + quoted_text(*e) + ")";
    else rendering = "Ok(" + record.debug() + ")";
  } else {
    rendering = "Err(" + quoted_text(std::string("configuration property \"") + key + "\" not found") + ")";
  }
  log::trace(kTarget, "{} {}", key, rendering);
}

Err convert_document(const toml::table& doc, const Ctx& ctx, OrvikConfiguration& out) {
  // Keys are converted in this order and the first fault is the one reported; a required key that is
  // absent is reported only once every present key converted.
  std::optional<std::string> missing;
  // Only the first absent required key is remembered. If redis is missing and title is badly
  // typed, the title fault is reported, not the missing field.
  auto take = [&](const char* key, bool required, auto convert) -> Err {
    const toml::node* n = doc.get(key);
    if (n) return convert(*n);
    if (required && !missing) missing = key;
    return std::nullopt;
  };
  auto optional_text = [&](const char* key, std::optional<std::string>& target) {
    return take(key, false, [&](const toml::node& n) -> Err {
      std::string v;
      if (Err e = to_text(n, key, ctx, v)) return e;
      target = std::move(v);
      return std::nullopt;
    });
  };
  auto record = [&](const char* key, const char* type, const auto& fields, auto& target) {
    return take(key, true, [&](const toml::node& n) { return convert_record(n, key, type, fields, ctx, target); });
  };
  // The conversion order is version, the five sections, title, service_port, then station_url.
  if (Err e = optional_text("version", out.version)) return e;
  if (Err e = record("postgres", "PostgresConfig", postgres_fields(), out.postgres)) return e;
  if (Err e = record("mosquitto", "MosquittoConfig", mosquitto_fields(), out.mosquitto)) return e;
  if (Err e = record("redis", "RedisConfig", redis_fields(), out.redis)) return e;
  if (Err e = record("orvik_core", "OrvikCoreConfig", core_fields(), out.orvik_core)) return e;
  if (Err e = record("orvik_web", "OrvikWebConfig", web_fields(), out.orvik_web)) return e;
  if (Err e = take("title", true, [&](const toml::node& n) { return to_text(n, "title", ctx, out.title); })) return e;
  if (Err e = take("service_port", true,
                   [&](const toml::node& n) { return to_u16(n, "service_port", ctx, out.service_port); }))
    return e;
  if (Err e = optional_text("station_url", out.station_url)) return e;
  // Reached only when every present key converted.
  if (missing) return "missing field `" + *missing + "`";
  return std::nullopt;
}

// ---------- debug rendering ----------

std::string dbg(const std::string& s) { return quoted_text(s); }
// Secrets are shown through mask, never as stored.
std::string dbg_secret(const std::string& s) { return quoted_text(mask(s)); }
// Optionals render as "Some(...)" or "None".
std::string dbg(const std::optional<std::string>& s) { return s ? "Some(" + quoted_text(*s) + ")" : "None"; }
std::string dbg(int32_t v) { return std::to_string(v); }
std::string dbg(bool v) { return v ? "true" : "false"; }
std::string dbg(const std::optional<int32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
std::string dbg(const std::optional<bool>& v) { return v ? std::string("Some(") + dbg(*v) + ")" : "None"; }

// ---------- writing ----------

void line(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += " = ";
  out += value;
  out += "\n";
}
// An unset optional writes no line at all; a set one is written as a quoted TOML string.
void line(std::string& out, const char* key, const std::optional<std::string>& value) {
  if (value) line(out, key, toml_text::quote_string(*value));
}
// str quotes and escapes as TOML strings; num and flag write bare TOML integers and booleans.
std::string str(const std::string& s) { return toml_text::quote_string(s); }
std::string num(int64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "true" : "false"; }

}  // namespace

// dbpassword is masked; the other fields show as stored.
std::string PostgresConfig::debug() const {
  return "PostgresConfig { version: " + dbg(version) + ", dbhost: " + dbg(dbhost) + ", dbport: " + dbg(dbport) +
         ", dbuser: " + dbg(dbuser) + ", dbpassword: " + dbg_secret(dbpassword) + ", dbname: " + dbg(dbname) + " }";
}

std::string MosquittoConfig::debug() const {
  return "MosquittoConfig { version: " + dbg(version) + ", host: " + dbg(host) + ", port: " + dbg(port) +
         ", dbhost: " + dbg(dbhost) + ", dbport: " + dbg(dbport) + ", dbuser: " + dbg(dbuser) +
         ", dbpassword: " + dbg_secret(dbpassword) + ", dbname: " + dbg(dbname) + " }";
}

std::string RedisConfig::debug() const {
  return "RedisConfig { version: " + dbg(version) + ", host: " + dbg(host) + ", port: " + dbg(port) +
         ", password: " + dbg_secret(password) + " }";
}

// ota_token and dbpassword are the masked fields here.
std::string OrvikCoreConfig::debug() const {
  return "OrvikCoreConfig { version: " + dbg(version) + ", use_ssl: " + dbg(use_ssl) +
         ", ssl_file_path: " + dbg(ssl_file_path) + ", server_name: " + dbg(server_name) +
         ", app_url: " + dbg(app_url) + ", ota_url: " + dbg(ota_url) + ", ota_token: " + dbg_secret(ota_token) +
         ", mqtt_port: " + dbg(mqtt_port) + ", mqtt_mask_port: " + dbg(mqtt_mask_port) + ", port: " + dbg(port) +
         ", dbhost: " + dbg(dbhost) + ", dbport: " + dbg(dbport) + ", dbuser: " + dbg(dbuser) +
         ", dbpassword: " + dbg_secret(dbpassword) + ", dbname: " + dbg(dbname) +
         ", report_server: " + dbg(report_server) + ", report_data_port: " + dbg(report_data_port) +
         ", record_cabinet_data: " + dbg(record_cabinet_data) + " }";
}

std::string OrvikWebConfig::debug() const {
  return "OrvikWebConfig { version: " + dbg(version) + ", nginx_bypass: " + dbg(nginx_bypass) +
         ", use_ssl: " + dbg(use_ssl) + ", ssl_file_path: " + dbg(ssl_file_path) +
         ", server_name: " + dbg(server_name) + ", port: " + dbg(port) + " }";
}

std::string OrvikConfiguration::debug() const {
  return "OrvikConfiguration { version: " + dbg(version) + ", postgres: " + postgres.debug() +
         ", mosquitto: " + mosquitto.debug() + ", redis: " + redis.debug() + ", orvik_core: " + orvik_core.debug() +
         ", orvik_web: " + orvik_web.debug() + ", title: " + dbg(title) +
         ", service_port: " + std::to_string(service_port) + ", station_url: " + dbg(station_url) + " }";
}

Result<OrvikConfiguration> OrvikConfiguration::new_from_file(const fs::path& path) {
  auto fail = [](std::string text) { return IoError(IoErrorKind::Other, std::move(text)); };
  // The path is checked before it is used, so a path that is not UTF-8 is refused without touching
  // the file system.
  if (!is_valid_utf8(path.native()))
    return fail("configuration path " + quoted_form(path) + " is not valid UTF-8 text");

  std::error_code ec;
  // The error_code overload turns a missing path or an unreadable directory into "not found"
  // instead of an exception. The test follows symlinks, so a link to a regular file is accepted.
  if (!fs::is_regular_file(path, ec)) return fail("configuration file \"" + path.native() + "\" not found");
  auto content = read_text(path);
  // A read failure keeps its own text but becomes kind Other, like every other fault here.
  if (!content.ok()) return fail(content.error().text());
  return new_from_text(*content, path);
}

Result<OrvikConfiguration> OrvikConfiguration::new_from_text(std::string_view content, const fs::path& path) {
  auto fail = [](std::string text) { return IoError(IoErrorKind::Other, std::move(text)); };
  // The UTF-8 check comes before parsing, so non-UTF-8 text gets this fixed message rather than a
  // parser error.
  if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");

  Ctx ctx{display_path(path)};
  toml::table raw;
  try {
    // The path is given as the source name. A parse_error is caught and rethrown as text, with the
    // display path appended.
    raw = toml::parse(content, std::string_view(path.native()));
  } catch (const toml::parse_error& e) {
    return fail(toml_text::parse_error_text(e) + " in " + ctx.file);
  }

  toml::table doc;
  // Folding happens before any lookup, so all later code sees lower-case keys only.
  if (Err e = fold_table(raw, "", ctx, doc)) return fail(*e);

  // The trace conversions run only when the log level would print them, and they do not affect the
  // result.
  if (log::enabled(kTarget, log::Level::Trace)) {
    trace_section(doc, "postgres", "PostgresConfig", postgres_fields(), ctx);
    trace_section(doc, "mosquitto", "MosquittoConfig", mosquitto_fields(), ctx);
    trace_section(doc, "redis", "RedisConfig", redis_fields(), ctx);
  }

  OrvikConfiguration cfg;
  if (Err e = convert_document(doc, ctx, cfg)) return fail(*e);
  return cfg;
}

// Top-level keys are written before the first section header, because TOML assigns any key after a
// header to that table. Unlike debug(), secrets are written as stored.
std::string OrvikConfiguration::to_toml() const {
  std::string out;
  line(out, "version", version);
  line(out, "title", str(title));
  line(out, "service_port", num(service_port));
  line(out, "station_url", station_url);

  out += "\n[postgres]\n";
  line(out, "version", postgres.version);
  line(out, "dbhost", str(postgres.dbhost));
  line(out, "dbport", num(postgres.dbport));
  line(out, "dbuser", str(postgres.dbuser));
  line(out, "dbpassword", str(postgres.dbpassword));
  line(out, "dbname", str(postgres.dbname));

  out += "\n[mosquitto]\n";
  line(out, "version", mosquitto.version);
  line(out, "host", str(mosquitto.host));
  line(out, "port", num(mosquitto.port));
  line(out, "dbhost", str(mosquitto.dbhost));
  line(out, "dbport", num(mosquitto.dbport));
  line(out, "dbuser", str(mosquitto.dbuser));
  line(out, "dbpassword", str(mosquitto.dbpassword));
  line(out, "dbname", str(mosquitto.dbname));

  out += "\n[redis]\n";
  line(out, "version", redis.version);
  line(out, "host", str(redis.host));
  line(out, "port", num(redis.port));
  line(out, "password", str(redis.password));

  const OrvikCoreConfig& c = orvik_core;
  out += "\n[orvik_core]\n";
  line(out, "version", c.version);
  line(out, "use_ssl", flag(c.use_ssl));
  line(out, "ssl_file_path", str(c.ssl_file_path));
  line(out, "server_name", str(c.server_name));
  line(out, "app_url", str(c.app_url));
  line(out, "ota_url", str(c.ota_url));
  line(out, "ota_token", str(c.ota_token));
  line(out, "mqtt_port", num(c.mqtt_port));
  line(out, "mqtt_mask_port", num(c.mqtt_mask_port));
  line(out, "port", num(c.port));
  line(out, "dbhost", str(c.dbhost));
  line(out, "dbport", num(c.dbport));
  line(out, "dbuser", str(c.dbuser));
  line(out, "dbpassword", str(c.dbpassword));
  line(out, "dbname", str(c.dbname));
  line(out, "report_server", c.report_server);
  // Optional numbers and flags are written only when set, so an unset one reads back as unset.
  if (c.report_data_port) line(out, "report_data_port", num(*c.report_data_port));
  if (c.record_cabinet_data) line(out, "record_cabinet_data", flag(*c.record_cabinet_data));

  const OrvikWebConfig& w = orvik_web;
  out += "\n[orvik_web]\n";
  line(out, "version", w.version);
  line(out, "nginx_bypass", flag(w.nginx_bypass));
  line(out, "use_ssl", flag(w.use_ssl));
  line(out, "ssl_file_path", str(w.ssl_file_path));
  line(out, "server_name", str(w.server_name));
  line(out, "port", num(w.port));
  return out;
}

}  // namespace orvik::orvikconfig
