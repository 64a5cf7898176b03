#include "postgresql/conf_text.h"

#include <locale.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "common/path_text.h"

namespace orvik::postgresql {

std::string replace_placeholders(std::string_view text,
                                 const std::vector<std::pair<std::string, std::string>>& table) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& [from, to] : table) {
      if (!from.empty() && text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

Result<std::string> conf_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return IoError(IoErrorKind::InvalidInput, "control character in configuration value " + quoted_text(value));
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> render_postgresql_conf(std::string_view tmpl, int port, const std::optional<std::string>& locale,
                                           HostForm form, const std::string& socket_dir) {
  ORVIK_TRY(check_port(port));
  std::string collation = "'C'";
  if (locale) {
    auto lit = conf_literal(*locale);
    if (!lit.ok()) return lit.error();
    collation = *lit;
  }
  std::vector<std::pair<std::string, std::string>> table = {
      {"$port", std::to_string(port)},
      {"$host", "'*'"},
      {"$collation", collation},
      {"$extra_lib_dir:", ""},
  };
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
  return replace_placeholders(tmpl, table);
}

std::string render_pg_hba_conf(std::string_view tmpl) { return replace_placeholders(tmpl, {{"$user", "admin"}}); }

Result<std::string> generate_password() {
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string alphabet = std::string(kDigits) + std::string(kLower) + std::string(kUpper);  // 62
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string pw;
    while (pw.size() < 16) {
      unsigned char buf[32];
      if (RAND_bytes(buf, sizeof buf) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        return IoError(IoErrorKind::Other, std::string("random source failed: ") + reason);
      }
      for (unsigned char b : buf) {
        if (pw.size() == 16) break;
        if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
        pw += alphabet[b % 62];
      }
    }
    auto has = [&](std::string_view cls) { return pw.find_first_of(cls) != std::string::npos; };
    if (has(kDigits) && has(kLower) && has(kUpper)) return pw;
  }
  return IoError(IoErrorKind::Other, "could not draw a password with every character class");
}

std::optional<std::string> system_locale_name() {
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

Status check_port(long long port) {
  if (port < 1 || port > 65535)
    return IoError(IoErrorKind::InvalidInput, "port " + std::to_string(port) + " is out of range (1-65535)");
  return Ok();
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len > 0 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace orvik::postgresql
