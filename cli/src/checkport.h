// Whether a port is free on this machine for TCP and UDP, on the wildcard and loopback addresses of IPv6 and
// IPv4: each address is bound in turn and released at once. No address-reuse option is set, so a port that
// another socket holds in any way reads as taken. Failures of every kind count as "not free".
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace orvik::cli::checkport {

// The eight tests in order (TCP then UDP; ::, 0.0.0.0, ::1, 127.0.0.1 each), false at the first that fails.
bool is_free(std::uint16_t port);

bool test_bind_tcp(const sockaddr_in& address);
bool test_bind_tcp(const sockaddr_in6& address);
bool test_bind_udp(const sockaddr_in& address);
bool test_bind_udp(const sockaddr_in6& address);

}  // namespace orvik::cli::checkport
