// The logging of orvik_cli on the project's logging facade: every record, whatever its target or level, is
// appended to orvik_cli.log in the base directory; errors also go to standard error. Installed once per
// process, before the command line is read, so every run (a help request included) opens the file.
#pragma once

#include <filesystem>

#include "common/io_error.h"

namespace orvik::cli {

// Target of the client's own messages.
inline constexpr const char* kTarget = "orvik_cli";

// Opens <base>/orvik_cli.log for appending (created 0644 when missing). A symbolic link in its place is
// refused rather than followed, as is a directory or an unwritable location: the error carries the reason.
// A second call fails with kind Other.
Status init_logger(const std::filesystem::path& base);

}  // namespace orvik::cli
