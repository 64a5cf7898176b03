// The platform directory: machine-wide state of this layer (service registrations, machine values,
// firewall rules). It stands in for the Windows service database, registry and firewall.
#pragma once

#include <filesystem>

#include "common/io_error.h"

namespace orvik::platform {

// ORVIK_PLATFORM_DIR when set and non-empty (made absolute), else the compiled default.
std::filesystem::path platform_dir();

// Creates the directory (and `sub` below it) when missing; a file in the way is an error.
Result<std::filesystem::path> ensure_platform_dir(const std::filesystem::path& sub = {});

}  // namespace orvik::platform
