/*
 * Finds the platform directory from the environment or the compiled default, and creates it, with
 * an optional subdirectory below it, on demand.
 */
#include "platform/platform_dir.h"

#include <cstdlib>
#include <system_error>

#include "common/path_text.h"
#include "orvik_settings.h"

namespace orvik::platform {

std::filesystem::path platform_dir() {
  const char* env = std::getenv("ORVIK_PLATFORM_DIR");
  std::filesystem::path dir = (env && *env) ? std::filesystem::path(env) : std::filesystem::path(settings::kPlatformDir);
  if (dir.is_relative()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    // When absolute() fails, the relative path is returned as it stands, not an error.
    if (!ec) dir = abs;
  }
  return dir;
}

Result<std::filesystem::path> ensure_platform_dir(const std::filesystem::path& sub) {
  std::filesystem::path dir = platform_dir();
  if (!sub.empty()) dir /= sub;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    IoError e = IoError::from_error_code(ec);
    e.message = "cannot create platform directory " + quoted_form(dir) + ": " + e.message;
    return e;
  }
  // Also catches a path that exists but is not a directory; an error inside is_directory leaves it
  // false and ends here too.
  if (!std::filesystem::is_directory(dir, ec))
    return IoError(IoErrorKind::AlreadyExists, "platform directory " + quoted_form(dir) + " is not a directory");
  return dir;
}

}  // namespace orvik::platform
