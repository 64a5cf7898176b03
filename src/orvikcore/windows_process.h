// Supervision of the core application's process: the owner of its port, "is it our node",
// port wait and the kill-on-close job (log target orvik_bus::orvikcore::windows_process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "platform/process.h"

namespace orvik::orvikcore::windows_process {

inline constexpr const char* kTarget = "orvik_bus::orvikcore::windows_process";

using JobHandle = platform::process::JobHandle;

// The process listening on the port over IPv4 or IPv6 (none: nullopt). The processes named in `known` (the
// launched or recorded node) and their descendants are looked at before everyone else.
Result<std::optional<std::uint32_t>> tcp_listener_pid(std::uint16_t port,
                                                      std::initializer_list<std::optional<std::uint32_t>> known = {});
// A zombie or an invalid pid does not exist.
bool process_exists(std::uint32_t pid);
// Lower-cased ASCII letters, "/" turned into "\", a leading "\\?\" removed. For comparisons only.
std::string normalize_win_path(std::string_view text);
// True when the process runs the expected executable: same path, or for node executables the same
// directory compared component by component. Letter case matters here (paths are case-sensitive).
bool is_our_orvik_core_process(std::uint32_t pid, const std::filesystem::path& expected);
// Waits in 200 ms steps until nobody listens on the port; TimedOut "port {} still held by pid {} after {}"
// once the limit is reached.
Status wait_until_port_free(std::uint16_t port, std::chrono::milliseconds limit);
// The same wait, but only while the listener is one that `ours` accepts: the listener of another program
// ends it at once with that listener's pid (nullopt: the port is free).
Result<std::optional<std::uint32_t>> wait_until_port_left(std::uint16_t port, std::chrono::milliseconds limit,
                                                          const std::function<bool(std::uint32_t)>& ours);
Result<JobHandle> create_kill_on_close_job();
Status assign_pid_to_job(JobHandle& job, std::uint32_t pid);
void log_reconcile(std::uint16_t port, std::optional<std::uint32_t> listener, std::optional<std::uint32_t> file);

// "30s", "1.5s", "200ms": the short form of a duration.
std::string short_duration(std::chrono::milliseconds d);
// Some(<pid>) or None.
std::string optional_pid_text(std::optional<std::uint32_t> pid);

}  // namespace orvik::orvikcore::windows_process
