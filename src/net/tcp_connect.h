// One TCP connection attempt with a time limit: whether something accepts connections at an address. The
// managers' port probes use it; nothing is sent and the connection is closed again at once. A host is
// resolved as the servers resolve the one they bind, so a probe reaches them on any host they accept.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace orvik::net {

// Connects to `address` (`length` bytes: a sockaddr_in or sockaddr_in6, numeric, nothing is resolved) and
// waits at most `limit` (a negative limit counts as 0) for the connection to be accepted; a signal does not
// cut the wait short. Errors:
// - the system's refusal (socket, connect, or the pending connection's error, e.g. ECONNREFUSED):
//   IoError::from_errno, message "<strerror> (os error N)", os_code N;
// - no answer within the limit: TimedOut, message "connection timed out", os_code 0.
Status tcp_connect(const sockaddr& address, socklen_t length, std::chrono::milliseconds limit);

// "host:port", an IPv6 address between brackets ("[::1]:1883"): an address as texts and logs write it.
std::string address_text(std::string_view host, std::int64_t port);

// One address a host stands for, with the port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string numeric;  // the address alone ("::1")
  std::string text;     // with the port, as address_text writes it
};

// The TCP addresses `host` stands for at `port`, in the resolver's order: an IPv4 or IPv6 address (without
// brackets) as it is, nothing looked up; a name as the system resolves it (the hosts file first, so
// "localhost" needs no name server). Errors: a host that gives no address: InvalidInput "cannot resolve
// <host>: <the resolver's text>"; a resolver that could not run (no memory or descriptor left): the system's
// error, noted for the thread's probe watch.
Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port);

// tcp_connect to each address in turn until one accepts, each attempt within `limit`: the text of the
// address that accepted, or the last attempt's error (InvalidInput "no address to connect to" for none).
Result<std::string> tcp_connect_first(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds limit);

}  // namespace orvik::net
