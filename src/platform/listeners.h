// Where the inodes of a port's listening TCP sockets come from, as process.h's tcp_listener_pid reads them
// (not part of the platform layer's interface; tests hold the two sources to the same answer).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/io_error.h"

namespace orvik::platform::detail {

// Asked of the kernel's socket diagnostics, IPv4 then IPv6: they walk only the listening sockets. Nothing
// when this kernel cannot be asked.
std::optional<std::vector<unsigned long>> diagnosed_listening_inodes(std::int64_t port);
// Read from /proc/net/tcp and tcp6, which list every connection on the machine (thousands on a busy one).
Result<std::vector<unsigned long>> tabled_listening_inodes(std::int64_t port);

}  // namespace orvik::platform::detail
