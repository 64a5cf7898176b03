/*
 * Reads each request record from a JSON body through a compile-time table of its members.
 * Record<T> lists each member's name and pointer in array-form order. field_of turns each entry
 * into a JsonField of the matching kind, read_json_record checks the text against those fields,
 * and take() moves each read value into a fresh T in the same order. The same table drives the
 * debug forms, which print each member through shown(); the modify form masks a secret value
 * first.
 */
#include "api/json_reader.h"

#include <array>
#include <tuple>

#include "common/path_text.h"
#include "common/secret.h"

namespace orvik::api {

namespace {

// One member of a record: its name in bodies and debug forms, and where it lives. How it is read follows
// from its type.
template <typename T, typename M>
struct Member {
  const char* name;
  M T::*ptr;
};

// Lets T and M be deduced from the member pointer, so each Record table lists pairs without
// spelling out types.
template <typename T, typename M>
constexpr Member<T, M> member(const char* name, M T::*ptr) {
  return {name, ptr};
}

// Each record's name and members, in the order of its array form.
template <typename T>
struct Record;

// The member order in each tuple fixes both the array form's positions and the order of the debug
// form.
template <>
struct Record<StatusAPIResquestBody> {
  static constexpr const char* name = "StatusAPIResquestBody";
  static constexpr auto members = std::make_tuple(member("name", &StatusAPIResquestBody::name));
};

template <>
struct Record<UninstallAPIResquestBody> {
  static constexpr const char* name = "UninstallAPIResquestBody";
  static constexpr auto members = std::make_tuple(member("name", &UninstallAPIResquestBody::name));
};

template <>
struct Record<StartAPIResquestBody> {
  static constexpr const char* name = "StartAPIResquestBody";
  static constexpr auto members =
      std::make_tuple(member("name", &StartAPIResquestBody::name), member("verbose", &StartAPIResquestBody::verbose));
};

template <>
struct Record<LogAPIRequestBody> {
  static constexpr const char* name = "LogAPIRequestBody";
  static constexpr auto members =
      std::make_tuple(member("name", &LogAPIRequestBody::name), member("lines", &LogAPIRequestBody::lines));
};

template <>
struct Record<ReinitAPIResquestBody> {
  static constexpr const char* name = "ReinitAPIResquestBody";
  static constexpr auto members =
      std::make_tuple(member("name", &ReinitAPIResquestBody::name), member("version", &ReinitAPIResquestBody::version),
                      member("force", &ReinitAPIResquestBody::force), member("purge", &ReinitAPIResquestBody::purge));
};

template <>
struct Record<ReconfigureAPIRequestBody> {
  static constexpr const char* name = "ReconfigureAPIRequestBody";
  static constexpr auto members = std::make_tuple(member("name", &ReconfigureAPIRequestBody::name),
                                                  member("file_path", &ReconfigureAPIRequestBody::file_path));
};

template <>
struct Record<ModifyAPIResquestBody> {
  static constexpr const char* name = "ModifyAPIResquestBody";
  static constexpr auto members =
      std::make_tuple(member("name", &ModifyAPIResquestBody::name), member("field", &ModifyAPIResquestBody::field),
                      member("value", &ModifyAPIResquestBody::value));
};

// How a member of each type is read, taken from what was read, and shown in a debug form.
template <typename T>
JsonField field_of(const Member<T, std::string>& m) {
  return {m.name, JsonFieldKind::Text};
}
template <typename T>
JsonField field_of(const Member<T, std::optional<std::string>>& m) {
  return {m.name, JsonFieldKind::OptionalText};
}
template <typename T>
JsonField field_of(const Member<T, std::optional<bool>>& m) {
  return {m.name, JsonFieldKind::OptionalBool};
}
template <typename T>
JsonField field_of(const Member<T, bool>& m) {
  return {m.name, JsonFieldKind::Bool};
}
template <typename T>
JsonField field_of(const Member<T, std::uint64_t>& m) {
  // A count also carries its value in a default-built record, e.g. 100 for
  // LogAPIRequestBody::lines, handed to the reader with the field.
  return {m.name, JsonFieldKind::Count, T{}.*m.ptr};
}

// Each take() reads only the slot of JsonFieldValue that matches the field kind chosen by field_of
// for the same type.
void take(std::string& to, JsonFieldValue& v) { to = std::move(v.text); }
void take(std::optional<std::string>& to, JsonFieldValue& v) { to = std::move(v.optional_text); }
void take(std::optional<bool>& to, JsonFieldValue& v) { to = v.optional_bool; }
void take(bool& to, JsonFieldValue& v) { to = v.flag; }
void take(std::uint64_t& to, JsonFieldValue& v) { to = v.count; }

// A body's texts as a log line shows them: escaped and bounded.
std::string shown(const std::string& v) { return logged_quoted(v); }
// Optionals print as Some(...) or None; texts go through logged_quoted, so they are escaped and
// bounded.
std::string shown(const std::optional<std::string>& v) { return v ? "Some(" + logged_quoted(*v) + ")" : "None"; }
std::string shown(const std::optional<bool>& v) { return v ? (*v ? "Some(true)" : "Some(false)") : "None"; }
std::string shown(bool v) { return v ? "true" : "false"; }
std::string shown(std::uint64_t v) { return std::to_string(v); }

// `Name { a: .., b: .. }`
template <typename T>
std::string record_debug(const T& body) {
  std::string out = std::string(Record<T>::name) + " {";
  // The separator is a space before the first member and ", " after it, e.g. LogAPIRequestBody {
  // name: "redis", lines: 100 }.
  const char* separator = " ";
  std::apply(
      [&](const auto&... m) {
        ((out += separator, out += m.name, out += ": ", out += shown(body.*(m.ptr)), separator = ", "), ...);
      },
      Record<T>::members);
  return out + " }";
}

}  // namespace

template <typename T>
JsonParse<T> parse_json_body(std::string_view text) {
  // Built once per record type on first use; the array holds one JsonField per member, in tuple
  // order.
  static const auto fields =
      std::apply([](const auto&... m) { return std::array<JsonField, sizeof...(m)>{field_of(m)...}; },
                 Record<T>::members);
  auto read = read_json_record(text, Record<T>::name, fields);
  JsonParse<T> out;
  // On a read error the result carries only the error, returned before any record is built.
  if (!read.ok()) {
    out.error = std::move(read.error);
    return out;
  }
  T body;
  std::size_t k = 0;
  // The comma fold runs left to right, so k steps 0, 1, 2 in member order and each member takes
  // the read value of its own field.
  std::apply([&](const auto&... m) { (take(body.*(m.ptr), (*read.value)[k++]), ...); }, Record<T>::members);
  out.value = std::move(body);
  return out;
}

// The template is defined only in this file, so these instantiations are the record types callers
// can link against.
template JsonParse<StatusAPIResquestBody> parse_json_body(std::string_view);
template JsonParse<UninstallAPIResquestBody> parse_json_body(std::string_view);
template JsonParse<StartAPIResquestBody> parse_json_body(std::string_view);
template JsonParse<LogAPIRequestBody> parse_json_body(std::string_view);
template JsonParse<ReinitAPIResquestBody> parse_json_body(std::string_view);
template JsonParse<ReconfigureAPIRequestBody> parse_json_body(std::string_view);
template JsonParse<ModifyAPIResquestBody> parse_json_body(std::string_view);

std::string debug_form(const StatusAPIResquestBody& b) { return record_debug(b); }
std::string debug_form(const UninstallAPIResquestBody& b) { return record_debug(b); }
std::string debug_form(const StartAPIResquestBody& b) { return record_debug(b); }
std::string debug_form(const LogAPIRequestBody& b) { return record_debug(b); }
std::string debug_form(const ReinitAPIResquestBody& b) { return record_debug(b); }
std::string debug_form(const ReconfigureAPIRequestBody& b) { return record_debug(b); }

std::string debug_form(const ModifyAPIResquestBody& b) {
  // Masks a copy, so the caller's body keeps its value; whether to mask depends only on the field
  // name.
  ModifyAPIResquestBody masked = b;
  if (is_secret_field(b.field)) masked.value = mask(b.value);
  return record_debug(masked);
}

// json_string supplies the quoted text, e.g. the text busy gives {"error":"busy"}.
std::string error_response_body(std::string_view error) { return "{\"error\":" + json_string(error) + "}"; }

}  // namespace orvik::api
