// One HTTP GET streamed to a file while its SHA-256 is computed (net client, OpenSSL).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/io_error.h"

namespace orvik::package_manager {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than low_speed_limit bytes per second for low_speed_time fails.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
};

// Streams the body into a temporary sibling of `destination` and renames it into place when the whole body
// arrived with a success status. Redirects are followed to https only. Transport failures and error statuses
// are InvalidData errors (the address is not part of the text); file errors are returned as they are.
// Result: the body's SHA-256, 64 upper-case hex.
Result<std::string> http_get_to_file(const std::string& address, const std::filesystem::path& destination,
                                     const DownloadOptions& options);

// SHA-256 of a file, 64 upper-case hexadecimal digits, streamed through a fixed buffer.
Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace orvik::package_manager
