// Platform kinds, Linux distribution detection (/etc/os-release) and component states.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik {

enum class SupportedOsType : unsigned char { Linux = 0, Windows = 1, NotSupported = 2 };
const char* os_type_display(SupportedOsType os);  // "linux", "windows", "not_supported_os"

enum class SupportedDistro : unsigned char { Ubuntu22_04 = 0, Debian12 = 1, NotSupported = 2 };
const char* distro_name(SupportedDistro d);  // "Ubuntu22_04", "Debian12", "NotSupported"

namespace os_release {

struct OsRelease {
  std::string name, version, id, id_like, pretty_name, version_id, home_url, support_url, bug_report_url,
      privacy_policy_url, version_codename;
  std::map<std::string, std::string> extra;
};

std::string parse_line(std::string_view line, size_t skip);
OsRelease parse(std::string_view text);
SupportedDistro verdict(const OsRelease& rel);
// Reads the file on every call; an unreadable file is an error (never a crash).
Result<SupportedDistro> get_linux_distro(const std::filesystem::path& path = "/etc/os-release");

}  // namespace os_release
}  // namespace orvik
