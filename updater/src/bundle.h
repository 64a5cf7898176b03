// The updater's operations on the bundle: the unpack directory's name, unpacking the bundle (the shared
// hardened extraction with its limits), its payload root and the checks on it. Nothing here logs or touches
// the installation; each operation returns success or its first error.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// Before anything is copied: `updater`, `orvik_cli`, `orvik_bus` and `orvik_pq_exchange` at the payload root as
// regular files with the owner's execute bit (NotFound "new updater not found in package at <path>", and likewise for the
// others, or InvalidData "new <name> in package at <path> is not executable"), and no top-level `runtime`,
// `tmp` or `assets` (InvalidData "package must not carry <name> at its top level: <path>"), which would
// overwrite the installation's data.
Status check_payload(const std::filesystem::path& payload_root);

// Every link of the payload points inside it from where it will stand in the installation: a payload below
// the bundle's one top directory is placed a level higher than it was unpacked, where a link that climbed to
// the unpack directory would lead out ("trying to unpack outside of destination path: <install>", kind Other).
Status check_payload_links(const std::filesystem::path& payload_root, const std::filesystem::path& install);

// Each new program at the payload root (updater, orvik_cli, orvik_bus, orvik_pq_exchange) started with --version ends with
// status 0 within the probe limit and answers with its own name followed by a space; else InvalidData "new
// <name> in package at <path> does not run: <why>" or "... answers --version with <first line> instead of its
// name". The programs run in the payload root.
Status check_programs_run(const std::filesystem::path& payload_root);

}  // namespace orvik::updater
