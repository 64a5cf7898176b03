// Archive unpacking shared by the package manager, the client and the updater.
// Archives are read with libarchive from a seekable file; our code writes the entries: everything lands inside
// the destination, links only point inside it, no device files or fifos, modes applied without setuid/setgid.
// The archive is unpacked into a temporary sibling of the destination and moved into place afterwards, so a
// failure never leaves a half-filled destination (an existing destination keeps what the archive does not name).
#pragma once

#include <filesystem>

#include "common/io_error.h"

namespace orvik::archive {

enum class Format { Zip, TarGzip };

Status unpack(const std::filesystem::path& archive, const std::filesystem::path& dest, Format format);

// The error raised for entries or links that would leave the destination.
IoError outside_destination(const std::filesystem::path& dest);

}  // namespace orvik::archive
