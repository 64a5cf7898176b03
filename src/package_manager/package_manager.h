// The package manager: fetches packages and their checksum files from the package repository into the
// download directory, verifies them, unpacks, copies and deletes them (log target orvik_bus::package_manager).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "package_manager/http_download.h"
#include "package_manager/zip_extract.h"
#include "utils/os_release.h"

namespace orvik::package_manager {

inline constexpr const char* kTarget = "orvik_bus::package_manager";

// Stores the canonical absolute form of <base>/tmp as the process-wide download directory.
Status set_download_location(const std::filesystem::path& base);
// The stored download directory ("" until set).
std::string download_location();

// Package names become paths and addresses: [0-9A-Za-z._+-]+ without "..", else InvalidInput (the refused
// text quoted as logged_quoted shows it: it may come from a request or a peer).
Status validate_package_name(std::string_view name);
// A version becomes part of a package name: the same characters, else InvalidInput "invalid version ..."
// (quoted the same way).
Status validate_version(std::string_view version);

// Makes sure a verified copy of the package and its checksum file are in the download directory. A package
// refused by its checksum, or stopped by a bound, leaves neither file there (discard_download).
Status download_package(const std::string& name, const std::optional<std::string>& component_dir,
                        SupportedOsType os, const DownloadOptions& options = {});

// Verifies a file against a checksum file (64 hex digits, either case, surrounding white space allowed). A file
// a download of this run stored and nothing changed since is taken with the digest the download computed
// (digest_as_downloaded); any other is hashed.
Status compare_checksum_to_file(const std::filesystem::path& file, const std::filesystem::path& checksum_file);

// A checksum file holds 64 hexadecimal digits; this leaves room for white space, a file name and line ends
// around them, and no more. A larger one is refused while it arrives, and never read whole.
inline constexpr std::size_t kChecksumFileMaxBytes = 1024;
// `options` with the bound of a checksum file: what fetches one.
DownloadOptions checksum_file_options(DownloadOptions options);
// The bytes of a checksum file of at most kChecksumFileMaxBytes (read_file_bytes' errors otherwise).
Result<std::string> read_checksum_file(const std::filesystem::path& checksum_file);
// Removes what a refused download fetched, the file and its checksum file (a missing one is fine): a download
// refused by its checksum or stopped by a bound leaves nothing. The first other failure is returned.
Status discard_download(const std::filesystem::path& file, const std::filesystem::path& checksum_file);
// The digest a checksum file's text names, as sha256_file writes digests: white space around it dropped,
// upper-cased ("" for a blank file).
std::string checksum_text_digest(std::string_view text);

// Repository addresses: <base>windows/[<dir>/]<file> and <base>linux/<distro>/<version>/[<dir>/]<file>.
std::string windows_address(const std::string& base, const std::string& file, const std::optional<std::string>& dir);
std::string linux_address(const std::string& base, const std::string& distro, const std::string& version,
                          const std::string& file, const std::optional<std::string>& dir);

Result<std::string> download_package_windows(const std::string& base, const std::filesystem::path& directory,
                                             const std::string& file, const std::optional<std::string>& dir,
                                             const DownloadOptions& options = {});
Result<std::string> download_package_linux_distro(const std::string& base, const std::string& distro,
                                                  const std::string& version, const std::filesystem::path& directory,
                                                  const std::string& file, const std::optional<std::string>& dir,
                                                  const DownloadOptions& options = {});
// Up to four attempts of one GET each, but none after a final_download_error; the result is the SHA-256 of
// the stored body.
Result<std::string> download(const std::string& address, const std::filesystem::path& destination,
                             const DownloadOptions& options = {});

// Unpacks <download dir>/<name> into dest: ZIP when the name's last extension is "zip" (any case), else
// gzip-compressed tar.
Status extract_package(const std::string& name, const std::filesystem::path& dest);
// Copies <download dir>/<name> to <dest>/<name>, replacing a file there.
Status copy_package_raw(const std::string& name, const std::filesystem::path& dest);
// Deletes <download dir>/<name>; a missing file is only a warning. The checksum file stays.
Status clean_package(const std::string& name);

}  // namespace orvik::package_manager
