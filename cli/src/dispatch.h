// One run, one action: the first row of the precedence table whose option was given is carried out and
// everything else on the command line is ignored.
#pragma once

#include <optional>
#include <string>

#include "command_line.h"
#include "common/io_error.h"

namespace orvik::cli {

// What an action leaves on standard output: nothing, or one text that is followed by a line end.
using Printed = std::optional<std::string>;

// Runs the chosen action. The actions that are not built yet (the service registration, update and
// copy-updater) fail with Unsupported "not built yet".
Result<Printed> dispatch(const Cli& cli);

// "Error: " and the error's debug form on one line (kind named, message quoted with `"`, `\` and control
// characters escaped, the system code when there is one), without the line end.
std::string error_line(const IoError& error);

}  // namespace orvik::cli
