// Start-up probe of a packaged program, shared by the runtime dependencies.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace orvik::dependency {

// A probe only checks that the program can be started. Its output is discarded and its exit status not
// examined; a program that does not end within the limit is killed (it was started, so that still counts).
inline constexpr std::chrono::seconds kProbeLimit{10};

Status probe_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = kProbeLimit);

}  // namespace orvik::dependency
