// `orvik_cli copy-updater`: the last step of a self-update of the bundle, started by the updater from the new
// bundle. It puts the new updater in place of the old one, deletes the unpack directory and then the update
// lock, which ends the self-update.
//
// It refuses (InvalidInput, nothing copied or deleted) unless every path is the one the updater of this
// installation hands over: `install_dir` is the running orvik_cli's directory, `extract_dir` a real directory
// directly in its `tmp` named bus-cli-update-<digits>-<digits>, `new_updater` a regular file named `updater`
// below it, reached through no link, and `lock_path` the installation's lock.
#pragma once

#include <chrono>

#include "command_line.h"
#include "common/io_error.h"

namespace orvik::cli {

// `pause`: the wait before the first change, for the updater that started this step to end.
Status run_copy_updater(const CopyUpdaterArgs& args, std::chrono::milliseconds pause = std::chrono::seconds(2));

}  // namespace orvik::cli
