// Whether a server on this machine can bind a host. The machine answers: a socket is bound to each address
// the host stands for, as Redis and the broker bind theirs (an IPv6 socket takes IPv6 only), on a port the
// kernel picks, and closed again.
#pragma once

#include <string>

namespace orvik::net {

// "" when a server here can bind every address `host` stands for: a wildcard (0.0.0.0, ::), an address of
// this machine, or a name that resolves (resolve_tcp) to such addresses only. Otherwise why not: the
// resolver's refusal, "<address> is not an address of this machine", or the reason bind() gives (an
// IPv4-mapped IPv6 address, a link-local address without its scope).
std::string bind_problem(const std::string& host);

}  // namespace orvik::net
