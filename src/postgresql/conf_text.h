// Text work for the PostgreSQL manager: template rendering (one-pass placeholders of common/text.h),
// configuration-file quoting, the generated superuser password and the system locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::postgresql {

// How the socket settings of postgresql.conf are filled in.
enum class HostForm {
  Windows,  // no Unix sockets: the settings are emptied and commented out, shared memory "windows"
  Posix,    // sockets in `socket_dir`, shared memory "posix"
};

// postgresql.conf from its template. `socket_dir` is used by the Posix form only.
Result<std::string> render_postgresql_conf(std::string_view tmpl, int port, const std::optional<std::string>& locale,
                                           HostForm form, const std::string& socket_dir);
std::string render_pg_hba_conf(std::string_view tmpl);

// A configuration-file string literal: single quotes, with quotes and backslashes doubled. Control
// characters are refused (InvalidInput).
Result<std::string> conf_literal(std::string_view value);

// 16 characters of [0-9a-zA-Z] with at least one digit, one lower-case and one upper-case letter.
Result<std::string> generate_password();

// The locale the system is set to (LC_ALL, LC_MESSAGES, LANG), when it names a locale installed here.
std::optional<std::string> system_locale_name();

// Ports are 1-65535 (text::port_in_range); others are InvalidInput "port <n> is out of range (1-65535)".
Status check_port(long long port);

}  // namespace orvik::postgresql
