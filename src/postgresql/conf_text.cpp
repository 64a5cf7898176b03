/*
 * Produces PostgreSQL configuration text and values. It fills the postgresql.conf and pg_hba.conf
 * template placeholders, quotes values as single-quoted literals, draws random passwords and picks
 * a locale from the environment. render_postgresql_conf checks the port and quotes the locale and
 * socket directory through conf_literal before substituting. The host form chooses between POSIX
 * socket settings and Windows settings whose socket lines are commented out with '#'.
 */
#include "postgresql/conf_text.h"

#include <locale.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "common/path_text.h"
#include "common/text.h"

namespace orvik::postgresql {

// Doubles every quote and backslash inside single quotes, e.g. it's gives 'it''s' and a\b gives
// 'a\\b'; control characters are rejected instead of escaped.
Result<std::string> conf_literal(std::string_view value) {
  if (text::has_control_character(value))
    return IoError(IoErrorKind::InvalidInput, "control character in configuration value " + quoted_text(value));
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> render_postgresql_conf(std::string_view tmpl, int port, const std::optional<std::string>& locale,
                                           HostForm form, const std::string& socket_dir) {
  ORVIK_TRY(check_port(port));
  // Without a locale, the collation is the literal 'C'.
  std::string collation = "'C'";
  if (locale) {
    auto lit = conf_literal(*locale);
    if (!lit.ok()) return lit.error();
    collation = *lit;
  }
  std::vector<text::Replacement> table = {
      {"$port", std::to_string(port)},
      {"$host", "'*'"},
      {"$collation", collation},
      {"$extra_lib_dir:", ""},
  };
  // For Windows the socket placeholders become empty and the socket setting names get a '#'
  // prefix, commenting those lines out.
  if (form == HostForm::Windows) {
    table.insert(table.end(), {{"$unix_socket_directories", ""},
                               {"$unix_socket_group", ""},
                               {"unix_socket_directories", "#unix_socket_directories"},
                               {"unix_socket_group", "#unix_socket_group"},
                               {"$dynamic_shared_memory_type", "windows"}});
  } else {
    auto dir = conf_literal(socket_dir);
    if (!dir.ok()) return dir.error();
    table.insert(table.end(), {{"$unix_socket_directories", *dir},
                               {"$unix_socket_group", "''"},
                               {"$dynamic_shared_memory_type", "posix"}});
  }
  return text::replace_placeholders(tmpl, table);
}

std::string render_pg_hba_conf(std::string_view tmpl) { return text::replace_placeholders(tmpl, {{"$user", "admin"}}); }

Result<std::string> generate_password() {
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string alphabet = std::string(kDigits) + std::string(kLower) + std::string(kUpper);  // 62
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string pw;
    // Bytes are drawn 32 at a time until 16 characters are kept.
    while (pw.size() < 16) {
      unsigned char buf[32];
      if (RAND_bytes(buf, sizeof buf) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        return IoError(IoErrorKind::Other, std::string("random source failed: ") + reason);
      }
      for (unsigned char b : buf) {
        if (pw.size() == 16) break;
        // Each of the 62 characters gets exactly 4 of the byte values 0 to 247, e.g. b=70 gives 70
        // % 62 = 8, the digit '8'.
        if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
        pw += alphabet[b % 62];
      }
    }
    auto has = [&](std::string_view cls) { return pw.find_first_of(cls) != std::string::npos; };
    // A password missing a digit, lower or upper case letter is redrawn, up to 100 times.
    if (has(kDigits) && has(kLower) && has(kUpper)) return pw;
  }
  return IoError(IoErrorKind::Other, "could not draw a password with every character class");
}

std::optional<std::string> system_locale_name() {
  // Only the first non-empty variable is considered: if it holds a disallowed character or an
  // uninstalled locale, the result is nullopt without trying the later ones.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string name = v;
    for (char c : name) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                c == '_' || c == '-' || c == '@';
      if (!ok) return std::nullopt;
    }
    // Only a locale installed on this machine: the server refuses to start with any other.
    locale_t loc = ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return std::nullopt;
    ::freelocale(loc);
    return name;
  }
  return std::nullopt;
}

// Takes a long long so that out-of-range values from wider inputs are reported as they were given.
Status check_port(long long port) {
  if (!text::port_in_range(port))
    return IoError(IoErrorKind::InvalidInput, "port " + std::to_string(port) + " is out of range (1-65535)");
  return Ok();
}

}  // namespace orvik::postgresql
