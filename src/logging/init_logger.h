// Process-wide logging set-up of orvik_bus: log file under the root, standard output and standard error.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "common/io_error.h"

namespace orvik {

// Targets under which messages of the third-party libraries are logged; they pass only at info and above
// (a target is covered when it equals one of these or starts with it followed by "::").
inline constexpr std::array<std::string_view, 2> kCappedTargets = {"curl", "libpq"};

// Appends to <root>/tmp/orvik_bus.log (created with its directory), info and above to stdout, errors to
// stderr. Once per process: a second call fails with kind Other.
Status init_logger(const std::filesystem::path& root);

}  // namespace orvik
