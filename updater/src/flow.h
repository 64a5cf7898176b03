// The updater's flow: it refuses paths that are not this installation's, waits for the client that started
// it to end, takes over the update lock, finishes a killed run's change and removes the temporary files
// killed runs left, unpacks and checks the bundle, puts it in place of the installation's files as one change
// (placement.h; its own program included) and starts the new orvik_cli's copy-updater step, handing it the
// lock (the step removes it, which ends the self-update). A run that fails after taking over the lock and
// before its change is committed leaves the installation as it was; one that fails after (the step cannot be
// started or handed the lock) leaves it new. Either removes its unpack directory and the lock it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "bundle.h"
#include "command_line.h"
#include "common/io_error.h"

namespace orvik::updater {

struct Timing {
  std::chrono::milliseconds wait_limit = std::chrono::seconds(600);  // for the client to end
  std::chrono::milliseconds wait_pause = std::chrono::milliseconds(200);
};

// Before anything is touched: `install_dir` is the directory of this updater, `lock_path` its lock, and
// `package` a file directly in <install>/tmp (not a link), named like a bundle, matching its ".checksum"
// file beside it. Result: the canonical installation directory.
Result<std::filesystem::path> check_arguments(const Args& args);

// Returns once the process has ended (0 and ids no process can have: at once); TimedOut "Timed out waiting
// for process <pid> to exit" when it still runs after the limit.
Status wait_for_client(std::uint32_t pid, const Timing& timing = {});

Status run(const Args& args, const Timing& timing = {});

}  // namespace orvik::updater
