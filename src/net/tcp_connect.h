// One TCP connection attempt with a time limit: whether something accepts connections at an address. The
// managers' port probes use it; nothing is sent and the connection is closed again at once.
#pragma once

#include <sys/socket.h>

#include <chrono>

#include "common/io_error.h"

namespace orvik::net {

// Connects to `address` (`length` bytes: a sockaddr_in or sockaddr_in6, numeric, nothing is resolved) and
// waits at most `limit` (a negative limit counts as 0) for the connection to be accepted; a signal does not
// cut the wait short. Errors:
// - the system's refusal (socket, connect, or the pending connection's error, e.g. ECONNREFUSED):
//   IoError::from_errno, message "<strerror> (os error N)", os_code N;
// - no answer within the limit: TimedOut, message "connection timed out", os_code 0.
Status tcp_connect(const sockaddr& address, socklen_t length, std::chrono::milliseconds limit);

}  // namespace orvik::net
