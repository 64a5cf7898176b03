// The updater's file operations: the unpack directory's name, unpacking the bundle (the shared hardened
// extraction), its payload root and the checks on it, and the copy of the payload into the installation.
// Nothing here logs; each operation returns success or its first error, and nothing done before an error is
// undone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "package_manager/unpack.h"

namespace orvik::updater {

// "bus-cli-update-<pid>-<milliseconds since the epoch>" (0 for a clock before it).
std::string extract_dir_name(pid_t pid, std::chrono::system_clock::time_point now);

// The archive kind by the file name's ending, ASCII letters compared in lower case: ".tar.gz" and ".tgz" a
// gzip-compressed tar archive, ".zip" a ZIP archive; none for anything else or a name that is not UTF-8.
std::optional<archive::Format> archive_format(const std::filesystem::path& package);

// A name the client gives the bundle: "orvik-bus-cli_<version>" (a version as the repository's rule allows)
// followed by one of the endings above.
bool is_bundle_name(const std::filesystem::path& package);

// Unpacks into `destination` (which exists); InvalidInput "unsupported package archive <path>; expected .zip
// or .tar.gz" for another name, nothing written.
Status extract_package_archive(const std::filesystem::path& package, const std::filesystem::path& destination);

// The one top-level directory (not a link) of the unpack directory, else the unpack directory itself.
Result<std::filesystem::path> resolve_payload_root(const std::filesystem::path& dir);

// Before anything is copied: `updater`, `orvik_cli` and `orvik_bus` at the payload root as regular files with
// the owner's execute bit (NotFound "new updater not found in package at <path>", and likewise for the
// others, or InvalidData "new <name> in package at <path> is not executable"), and no top-level `runtime`,
// `tmp` or `assets` (InvalidData "package must not carry <name> at its top level: <path>"), which would
// overwrite the installation's data.
Status check_payload(const std::filesystem::path& payload_root);

struct CopyRetry {
  int attempts = 5;
  std::chrono::milliseconds pause = std::chrono::seconds(3);  // after each failed attempt but the last
};

// One file (or link) put in place by self_update::replace_file, tried again after a pause when it fails; the
// last attempt's error.
Status copy_file_with_retry(const std::filesystem::path& source, const std::filesystem::path& destination,
                            const CopyRetry& retry = {});

// The source directory's contents below `destination`, recursively; directories that exist stay and receive
// the new entries. A directory in the destination that is a link, or another non-directory, is InvalidData:
// nothing is written through a link.
Status copy_dir_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                     const CopyRetry& retry = {});

// The payload into the installation, leaving out a regular file named `skip_name` at the top level only.
Status copy_payload_to_install_skip_root_updater(const std::filesystem::path& payload_root,
                                                 const std::filesystem::path& install,
                                                 const std::string& skip_name, const CopyRetry& retry = {});

}  // namespace orvik::updater
