// Daemons that announce themselves through a pid file (the Linux form of Redis and the broker): waiting for
// the file after a launch, reading it for a stop, and the kill. Every line names the component
// ("redis: manager: start: redis PID not found at ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"

namespace orvik::pid_file {

struct Daemon {
  std::string component;  // "redis", "mosquitto"
  std::filesystem::path path;
  // Surrounding white space of the file's text is dropped; otherwise only a trailing line end.
  bool trim_blanks = false;
  // The InvalidInput text when the file read at start holds no pid.
  std::string start_parse_failure;
};

// Up to `attempts` checks of the file, `pause` apart, each miss logged; then the pid it holds. A file that is
// still empty is checked again too (a daemon creates its pid file before it writes the number).
Result<std::uint64_t> await(const Daemon& d, int attempts, std::chrono::milliseconds pause);
// The pid a stop signals: `known` when there is one, else the file's.
Result<std::uint64_t> for_stop(const Daemon& d, std::optional<std::uint64_t> known);
// The pid the file holds, read quietly (a missing or unreadable file, or text that is no pid: none).
std::optional<std::uint64_t> peek(const Daemon& d);
// SIGKILL when the pid names a process of ours: the daemon's `program` run as the component account
// (component::owns decides; the account can write any pid into the file). When it names nothing of ours, the
// stale file is removed.
Status kill_or_forget(const Daemon& d, std::uint64_t pid, const std::filesystem::path& program);

}  // namespace orvik::pid_file
