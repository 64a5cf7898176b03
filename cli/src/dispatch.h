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

// How a run ends when no action failed with an error value: what it prints, and whether an action reported
// a failure in the log alone (the service actions: status 1 without an "Error:" line).
struct Ending {
  Printed printed;
  bool logged_failure = false;
};

// Runs the chosen action. copy-updater is not built yet: it fails with Unsupported "not built yet".
Result<Ending> dispatch(const Cli& cli);

}  // namespace orvik::cli
