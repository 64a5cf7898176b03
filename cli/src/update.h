// `orvik_cli update`: brings one of the updatable packages to the latest version that the update-version
// service names. "orvik-core" is reinstalled by the service itself (a reinitialize request); "dispatcher" is
// downloaded from the package repository, checked, unpacked into its installation directory once a given
// process has ended, and its Launcher started; "orvik-bus-cli", the client's own bundle, is fetched into
// <install>/tmp and handed to the updater (selfupdate/installation.h) with the update lock.
//
// A download cut by SIGTERM, SIGINT or SIGHUP leaves nothing (common/signal_cleanup.h); what a SIGKILL left
// of the package it is about to download, the next run removes from the directory it downloads to.
//
// Every remote answer is checked before it names a path or an address: the latest version must be
// [0-9A-Za-z._+-]{1,64} without "..", version answers are at most 64 KiB and checksum files at most
// package_manager::kChecksumFileMaxBytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "common/io_error.h"
#include "package_manager/http_download.h"

namespace orvik::cli {

inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr std::size_t kMaxVersionLength = 64;

// What the run prints on success: "true", or nothing.
Result<std::optional<std::string>> request_update(const UpdateArgs& args);

// The latest version for the name and os (lower case): GET of the update service's address with the query
// name=<name>&os=<os>, a 2xx answer, read by parse_latest_version and checked as a version.
Result<std::string> fetch_support_latest_version(const std::string& name, const std::string& os);

// The version of an answer: the `version` text of a JSON record (object or one-element array) when it is
// not blank, trimmed; else the whole answer trimmed, with every leading and trailing double quote dropped.
// Nothing left: InvalidData "Empty version response from update service".
Result<std::string> parse_latest_version(std::string_view answer);

// Up to 3 GETs, one after the other: a failed exchange or a status outside 2xx is tried again, a file error
// is not. The body is streamed to a temporary sibling and named `destination` only when complete. Result:
// its SHA-256, 64 upper-case hex.
Result<std::string> download_file(const std::string& url, const std::filesystem::path& destination,
                                  const package_manager::DownloadOptions& options = {});

// The checksum file from `url` + ".checksum" to `destination` + ".checksum" (one that cannot be read as a
// digest refuses the download before a byte of the package is written), then the file from `url`, checked
// as it streams. A failed package download, or a package that fails the check, is removed with its checksum
// file, as is whatever a bound stopped; a checksum file that failed otherwise leaves what was there. Until
// both files agree, SIGTERM, SIGINT or SIGHUP takes both and every partial file with them.
Status download_package_with_sha256_checksum(const std::string& url, const std::filesystem::path& destination,
                                             const package_manager::DownloadOptions& options = {});

// "orvik-bus-cli_<version trimmed>.zip", and its address <repository>windows/orvik-bus-cli/<that name>; an
// os other than "windows" or "linux" is InvalidInput.
std::string orvik_bus_cli_package_filename(const std::string& version);
Result<std::string> build_orvik_bus_cli_package_url(const std::string& version, const std::string& os);

// <repository>windows/dispatcher/dispatcher_<version>.zip; an os other than "windows" or "linux" is
// InvalidInput.
Result<std::string> build_dispatcher_package_url(const std::string& version, const std::string& os);

// Returns once the process has ended: at once when it does not run, else after the check (once a `pause`)
// that finds it gone, a zombie, or its pid taken by another program. Still running when `limit` has
// passed: TimedOut "Process <pid> has not exited within 2 minutes".
Status wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(120),
                             std::chrono::milliseconds pause = std::chrono::seconds(1));

// Starts the installation directory's Launcher without arguments, in that directory, in a session of its
// own with standard input from /dev/null and its output appended to launcher.log beside it, and leaves it
// running.
Status restart_launcher(const std::filesystem::path& install_dir);

}  // namespace orvik::cli
