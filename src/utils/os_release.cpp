/*
 * Reads an os-release style file into an OsRelease record and decides from it whether the
 * distribution is a supported one, besides giving the display strings of two enums.
 * get_linux_distro opens and reads the whole file, parse splits it into KEY=value lines,
 * parse_line cleans each known value, and verdict compares two fields; only the open and the read
 * can fail.
 */
#include "utils/os_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "logging/log.h"

namespace orvik {

const char* os_type_display(SupportedOsType os) {
  switch (os) {
    case SupportedOsType::Linux: return "linux";
    case SupportedOsType::Windows: return "windows";
    case SupportedOsType::NotSupported: return "not_supported_os";
  }
  // Reached only by a value outside the listed enumerators, shown as not supported.
  return "not_supported_os";
}

const char* distro_name(SupportedDistro d) {
  switch (d) {
    case SupportedDistro::Ubuntu22_04: return "Ubuntu22_04";
    case SupportedDistro::Debian12: return "Debian12";
    case SupportedDistro::NotSupported: return "NotSupported";
  }
  return "NotSupported";
}

namespace os_release {
namespace {

constexpr const char* kTarget = "orvik_bus::utils::os_release";

}  // namespace

std::string parse_line(std::string_view line, size_t skip) {
  // A `skip` beyond the line gives an empty value. One matching pair of quotes goes: `"a b"` gives
  // `a b`, while `'a"` stays.
  std::string_view value = text::trim(line.substr(std::min(skip, line.size())));
  // A lone quote character is kept as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

OsRelease parse(std::string_view text) {
  OsRelease rel;
  // Each key carries its '=', so none is a prefix of another: "ID_LIKE=" never matches "ID=". A
  // later line with the same key overwrites the field.
  const std::pair<std::string_view, std::string OsRelease::*> keys[] = {
      {"NAME=", &OsRelease::name},
      {"VERSION=", &OsRelease::version},
      {"ID=", &OsRelease::id},
      {"ID_LIKE=", &OsRelease::id_like},
      {"PRETTY_NAME=", &OsRelease::pretty_name},
      {"VERSION_ID=", &OsRelease::version_id},
      {"HOME_URL=", &OsRelease::home_url},
      {"SUPPORT_URL=", &OsRelease::support_url},
      {"BUG_REPORT_URL=", &OsRelease::bug_report_url},
      {"PRIVACY_POLICY_URL=", &OsRelease::privacy_policy_url},
      {"VERSION_CODENAME=", &OsRelease::version_codename},
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A last line without a line feed is still parsed.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!is_valid_utf8(raw)) continue;  // not text: skipped
    std::string_view line = text::trim(raw);
    bool known = false;
    for (const auto& [key, field] : keys) {
      if (line.substr(0, key.size()) == key) {
        rel.*field = parse_line(line, key.size());
        known = true;
        break;
      }
    }
    if (known) continue;
    size_t eq = line.find('=');
    // Other lines need a '=' and something after it; their value goes to `extra` as written,
    // quotes kept, the last of a repeated key winning.
    if (eq == std::string_view::npos || eq + 1 == line.size()) continue;
    rel.extra[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return rel;
}

SupportedDistro verdict(const OsRelease& rel) {
  // Both fields must match exactly, case included; id_like plays no part.
  if (rel.id == "ubuntu" && rel.version_codename == "jammy") return SupportedDistro::Ubuntu22_04;
  if (rel.id == "debian" && rel.version_codename == "bookworm") return SupportedDistro::Debian12;
  return SupportedDistro::NotSupported;
}

Result<SupportedDistro> get_linux_distro(const std::filesystem::path& path) {
  auto fail = [&](const char* what, int err) -> Result<SupportedDistro> {
    log::error(kTarget, "Cannot determine which Linux distro the system is. Aborting ...");
    // The error carries the system's code and reads "unable to open file at <path>: <cause>", or
    // "read" in place of "open".
    return IoError(IoErrorKind::Other,
                   fmt::format("unable to {} file at {}: {}", what, quoted_form(path), IoError::from_errno(err).message),
                   err);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("open", errno);
  std::string text;
  const int err = read_all(fd.get(), text);
  if (err != 0) return fail("read", err);  // e.g. a directory: reading never yields a line
  return verdict(parse(text));
}

}  // namespace os_release
}  // namespace orvik
