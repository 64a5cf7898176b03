// One HTTP GET streamed to a file while its SHA-256 is computed (net client, OpenSSL).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "net/http_client.h"

namespace orvik::package_manager {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than low_speed_limit bytes per second for low_speed_time fails.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
  // A longer body ends the exchange (net::Error::Kind::TooLarge); none: no cap.
  std::optional<std::size_t> max_bytes;
  // The CAs trusted instead of the system's store (net::Request::ca_file); none: the system's store.
  std::optional<std::string> ca_file;
};

// One GET to a file, as the exchange went.
struct Fetched {
  int status = 0;                     // the answer's status; 0 when none arrived
  std::optional<net::Error> failure;  // the exchange failed: connect, time-out, cut short, too large
  std::string sha256;                 // of the stored body, 64 upper-case hex (stored() only)
  bool stored() const { return !failure && status >= 200 && status <= 299; }
};

// Streams the body into a temporary sibling of `destination` while hashing it, and renames it into place
// only when the whole body arrived with a 2xx status; otherwise nothing is left behind. Redirects are
// followed to https only. A failed exchange or another status is a result; file errors are the error.
Result<Fetched> fetch_to_file(const std::string& address, const std::filesystem::path& destination,
                              const DownloadOptions& options);

// fetch_to_file with a failed exchange or a status outside 2xx as InvalidData errors (the address is not part
// of the text); file errors are returned as they are. Result: the body's SHA-256, 64 upper-case hex.
Result<std::string> http_get_to_file(const std::string& address, const std::filesystem::path& destination,
                                     const DownloadOptions& options);

// SHA-256 of a file, 64 upper-case hexadecimal digits, streamed through a fixed buffer.
Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace orvik::package_manager
