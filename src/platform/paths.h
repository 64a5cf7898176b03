// Program names and path texts of the Windows layout, mapped onto this host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::platform::paths {

// The host decides the executable suffix, not the managers' (always Windows) OS kind: programs here
// carry no ".exe". Fixed at compile time.
#ifdef _WIN32
inline constexpr bool kHostIsWindows = true;
#else
inline constexpr bool kHostIsWindows = false;
#endif

// "initdb" -> "initdb.exe" when `windows` holds, else "initdb" (a name already ending in ".exe" is kept).
std::string exe_name(std::string_view name, bool windows = kHostIsWindows);

// Removes a leading extended-length prefix `\\?\` when the text starts with it; any other path is
// returned unchanged.
std::filesystem::path plain_path(const std::filesystem::path& path);
std::string plain_path_text(std::string_view text);

}  // namespace orvik::platform::paths
