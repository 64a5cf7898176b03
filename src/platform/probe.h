// The bounded start-up probe of a program: every check that a packaged program can run goes through it,
// so no probe can hang a request.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "platform/process.h"

namespace orvik::platform {

// A probe only checks that the program can be started. Its output is discarded and its exit status not
// examined; a program that does not end within the limit is killed (it was started, so that still counts).
inline constexpr std::chrono::seconds kProbeLimit{10};

// A packaged program lies where the components' account can replace it: it runs as that account
// (SpawnOptions::as_service_account).
Status probe_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = kProbeLimit);
// The same for a program started as its caller always starts it (environment, account); output is
// captured and dropped whatever the options say, and the probe leads a process group of its own.
Status probe_program(process::SpawnOptions options, std::chrono::milliseconds limit = kProbeLimit);

}  // namespace orvik::platform
