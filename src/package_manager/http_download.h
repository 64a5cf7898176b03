// One HTTP GET streamed to a file while its SHA-256 is computed (net client, OpenSSL): the one download path
// of the programs (the service's packages, the client's dispatcher package and bundle, checksum files).
//
// Every download is bounded: it stops, with nothing left, before its body passes DownloadOptions::max_bytes
// (a declared length past it is refused before the body) or before it would leave the file system that holds
// it with less than DownloadOptions::reserve_bytes free. A program that is stopping stops every download at
// once (stop_all_downloads).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "net/http_client.h"

namespace orvik::package_manager {

// The bounds of a download unless a caller asks for less: no package comes near them.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kDownloadReserve = std::uint64_t{256} << 20;

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than low_speed_limit bytes per second for low_speed_time fails.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
  // A longer body, or one declared longer, ends the download before it is passed.
  std::uint64_t max_bytes = kMaxDownloadBytes;
  // A body is written only while the file system keeps this much free besides it (statvfs, as it writes).
  std::uint64_t reserve_bytes = kDownloadReserve;
  // The CAs trusted instead of the system's store (net::Request::ca_file); none: the system's store.
  std::optional<std::string> ca_file;
};

// One GET to a file, as the exchange went.
struct Fetched {
  int status = 0;                     // the answer's status; 0 when none arrived
  std::optional<net::Error> failure;  // the exchange failed: connect, time-out, cut short
  std::string sha256;                 // of the stored body, 64 upper-case hex (stored() only)
  bool stored() const { return !failure && status >= 200 && status <= 299; }
};

// Streams the body into a temporary sibling of `destination` while hashing it, and renames it into place
// only when the whole body arrived with a 2xx status, the rename flushed with its directory
// (rename_and_flush); otherwise nothing is left behind. Redirects are
// followed to https only. A failed exchange or another status is a result. The error: a file error, or a
// download stopped by its bounds or by stop_all_downloads (final_download_error):
//   InvalidData "download to <destination> stopped: the answer is longer than <max_bytes> bytes",
//   Other "download to <destination> stopped: it would leave less than <reserve_bytes> bytes free on the file
//     system of <directory>",
//   Interrupted "download to <destination> stopped: the program is stopping" (download_cancelled).
Result<Fetched> fetch_to_file(const std::string& address, const std::filesystem::path& destination,
                              const DownloadOptions& options);

// fetch_to_file with a failed exchange or a status outside 2xx as InvalidData errors (the address is not part
// of the text); file errors are returned as they are. Result: the body's SHA-256, 64 upper-case hex.
Result<std::string> http_get_to_file(const std::string& address, const std::filesystem::path& destination,
                                     const DownloadOptions& options);

// Ends every download under way (within about a second) and fails every later one at once, for good: the
// program is stopping.
void stop_all_downloads();
// Whether the error is that of a download ended by stop_all_downloads.
bool download_cancelled(const IoError& error);
// Whether another attempt would meet the same end: the download passed its bound, met the file system's
// reserve or a full file system, or was stopped. Such a download is not tried again.
bool final_download_error(const IoError& error);

// Removes the entry `name` of the opened directory `dir` when it is a regular file (never through a link)
// that no download of any program writes any more: what a killed download left. One still written stays (it
// holds its lock until it is renamed into place or removed), and so does one whose lock cannot be asked.
// Result: whether it was removed; a failed removal is the system's error. The caller decides which names are
// downloads' temporary siblings.
Result<bool> remove_abandoned_part(int dir, const std::string& name);

// The SHA-256 a download of this run computed for `file` (the destination it named), when `file` is still the
// file it stored, unchanged: the same inode, size, modification and change times (any write or rename moves
// the change time). nullopt otherwise, and the file is to be hashed (sha256_file). The record lives only as
// long as the process: after a power cut, which may have cut a body short (bodies are not flushed), every
// download is hashed again before it is used.
std::optional<std::string> digest_as_downloaded(const std::filesystem::path& file);

// SHA-256 of a file, 64 upper-case hexadecimal digits, streamed through a fixed buffer.
Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace orvik::package_manager
