// What this service started, for programs that outlive the service process that started them: a process it
// launched itself (nginx, whose pid also leads the process group it was started in) or the one its launcher
// started for it (the PostgreSQL postmaster after pg_ctl start, found and verified ours), with its start
// time. Kept in the platform directory (<platform dir>/launches/<name>.json), where a component's account
// cannot write, so that a later service process knows what it started whatever the component's own files
// (pid files) say.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/io_error.h"

namespace orvik::platform::launches {

struct Launch {
  pid_t pid = 0;  // for a process launched to lead its own group, also that group's id
  std::uint64_t start_time = 0;
  std::filesystem::path program;
  // Still that very process (not a zombie, not a reused pid).
  bool running() const;
};

// Records a process just started under `name` (letters, digits, '.', '_', '-'), in place of the record
// before; its start time is read now, so it must still run.
Status record(std::string_view name, pid_t pid, const std::filesystem::path& program);
// The record under the name, kept after its process ended (its group may outlive it); none when nothing was
// recorded. A record that cannot be read is logged and counts as none.
std::optional<Launch> find(std::string_view name);

}  // namespace orvik::platform::launches
