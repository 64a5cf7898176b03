/*
 * Keeps the station's uuid and name in a small TOML file. load_or_create_identity reads and checks
 * the file, or generates and writes a new identity when it is absent; write_identity serializes
 * through an atomic file write; rename_identity validates a new name, loads the current identity
 * and writes it back with only the name changed. Errors name the quoted file path and keep the
 * underlying error kind and OS code.
 */
#include "station/identity.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <system_error>

#include <toml++/toml.h>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "logging/log.h"
#include "orvikconfig/toml_text.h"
#include "utils/file_system.h"

namespace fs = std::filesystem;

namespace orvik::station {
namespace {

using orvikconfig::toml_text::trim_unicode_ws;

std::string uuid_v4_text() {
  uuid_t raw;
  uuid_generate_random(raw);  // getrandom() underneath
  // 36 characters of text plus the terminating NUL that uuid_unparse_lower writes; the NUL is not
  // copied.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

IoError parse_failure(const fs::path& file, const std::string& why) {
  return IoError(IoErrorKind::InvalidData, "parse station identity " + quoted_form(file) + ": " + why);
}

const char* node_type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
  }
  // Reached for node_type::none or any value the switch does not list.
  return "value";
}

Result<StationIdentity> parse_identity(const fs::path& file, std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The reader's position and reason only: never the source line.
    return parse_failure(file, orvikconfig::toml_text::parse_error_text(e));
  }
  StationIdentity id;
  // The fields are checked in the order uuid, then name, and the first one that is missing or not
  // a string is reported; other keys in the file are ignored.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"uuid", &id.uuid}, {"name", &id.name}}) {
    const toml::node* node = doc.get(key);
    if (node == nullptr) return parse_failure(file, std::string("missing field `") + key + "`");
    if (!node->is_string()) {
      return parse_failure(file, std::string("invalid type: ") + node_type_name(node->type()) +
                                     ", expected a string for key `" + key + "`");
    }
    *out = node->as_string()->get();
  }
  return id;
}

bool blank(std::string_view s) { return trim_unicode_ws(s).empty(); }

// C0, DEL and C1 controls; `s` is valid UTF-8.
bool has_control_character(std::string_view s) {
  // UTF-8 encodes U+0080..U+009F as 0xC2 followed by 0x80..0x9F (U+0085 is C2 85), so this byte
  // pair finds them without full decoding.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::string new_uuid_v4() { return uuid_v4_text(); }

Result<StationIdentity> load_or_create_identity(const fs::path& dir) {
  ORVIK_TRY(file_system::try_create_or_err(dir));
  const fs::path file = dir / kIdentityFileName;

  std::error_code ec;
  // A failed existence check, with ec set, is handled like a missing file, so the creation path
  // below runs.
  if (fs::exists(file, ec) && !ec) {
    auto bytes = read_file_bytes(file);
    if (!bytes.ok()) {
      const IoError& e = bytes.error();
      return IoError(e.kind, "read station identity " + quoted_form(file) + ": " + e.text(), e.os_code);
    }
    if (!is_valid_utf8(*bytes)) {
      return IoError(IoErrorKind::InvalidData,
                     "read station identity " + quoted_form(file) + ": stream did not contain valid UTF-8");
    }
    auto id = parse_identity(file, *bytes);
    if (!id.ok()) return id.error();
    // Whitespace-only values count as blank because blank() trims Unicode whitespace first.
    if (blank(id->uuid) || blank(id->name)) {
      return IoError(IoErrorKind::InvalidData,
                     "station identity at " + quoted_form(file) + " has empty uuid or name");
    }
    log::trace(kIdentityTarget, "loaded station identity uuid={} name={}", id->uuid, id->name);
    return id;
  }

  StationIdentity id;
  id.uuid = uuid_v4_text();
  // The name comes from a second random uuid: with its hyphens removed, its first 8 hex digits
  // follow the prefix, so "3f2a9c1e-..." gives "orvik-3f2a9c1e".
  std::string second = uuid_v4_text();
  second.erase(std::remove(second.begin(), second.end(), '-'), second.end());
  id.name = "orvik-" + second.substr(0, 8);
  ORVIK_TRY(write_identity(file, id));
  log::info(kIdentityTarget, "created station identity uuid={} name={}", id.uuid, id.name);
  return id;
}

Status write_identity(const fs::path& file, const StationIdentity& identity) {
  // Checked before quoting, so the file written is valid UTF-8 and passes the UTF-8 check in
  // load_or_create_identity when read back.
  if (!is_valid_utf8(identity.uuid) || !is_valid_utf8(identity.name)) {
    return IoError(IoErrorKind::InvalidData, "serialize station identity: text is not valid UTF-8");
  }
  std::string text = "uuid = " + orvikconfig::toml_text::quote_string(identity.uuid) + "\n" +
                     "name = " + orvikconfig::toml_text::quote_string(identity.name) + "\n";
  // Mode 0644; the content is only the two lines built above, so a rewrite drops any other keys
  // the file held.
  auto written = write_file_atomic(file, text, 0644);
  if (!written.ok()) {
    const IoError& e = written.error();
    return IoError(e.kind, "write station identity " + quoted_form(file) + ": " + e.text(), e.os_code);
  }
  return Ok();
}

Result<StationIdentity> rename_identity(const fs::path& dir, std::string_view new_name) {
  std::string name(trim_unicode_ws(new_name));
  if (name.empty()) return IoError(IoErrorKind::InvalidInput, "station name must not be empty");
  if (!is_valid_utf8(name)) return IoError(IoErrorKind::InvalidInput, "station name must be valid UTF-8");
  // The bound counts bytes of the trimmed name, not characters: 128 two-byte characters make 256
  // bytes and are refused.
  if (name.size() > kMaxStationNameLength) {
    return IoError(IoErrorKind::InvalidInput,
                   "station name must not be longer than " + std::to_string(kMaxStationNameLength) + " bytes");
  }
  if (has_control_character(name)) {
    return IoError(IoErrorKind::InvalidInput, "station name must not contain control characters");
  }
  // Loading first keeps the existing uuid; when no file exists, a fresh identity is created and
  // then renamed.
  auto current = load_or_create_identity(dir);
  if (!current.ok()) return current.error();
  StationIdentity id = std::move(current).value();
  id.name = name;
  ORVIK_TRY(write_identity(dir / kIdentityFileName, id));
  log::info(kIdentityTarget, "station renamed to {}", id.name);
  return id;
}

}  // namespace orvik::station
