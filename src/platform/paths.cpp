/*
 * Maps program names and path texts between the Windows layout and this host: exe_name appends
 * ".exe" only on a Windows host, unless the name already ends in it in any case, and
 * plain_path/plain_path_text drop a leading extended-length prefix.
 */
#include "platform/paths.h"

namespace orvik::platform::paths {

namespace {
constexpr std::string_view kExtendedPrefix = "\\\\?\\";

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  // OR-ing 0x20 lowers ASCII letters, so "RUN.EXE" and "run.Exe" both match, while the dot must
  // match exactly.
  return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}
}  // namespace

std::string exe_name(std::string_view name, bool windows) {
  if (!windows || ends_with_exe(name)) return std::string(name);
  return std::string(name) + ".exe";
}

std::string plain_path_text(std::string_view text) {
  if (text.size() > kExtendedPrefix.size() && text.substr(0, kExtendedPrefix.size()) == kExtendedPrefix)
    return std::string(text.substr(kExtendedPrefix.size()));
  return std::string(text);
}

std::filesystem::path plain_path(const std::filesystem::path& path) {
  return std::filesystem::path(plain_path_text(path.native()));
}

}  // namespace orvik::platform::paths
