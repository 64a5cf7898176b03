/*
 * Answers whether a server here could bind a host by trying it: the host is resolved with port 0,
 * and each resulting address gets its own stream socket and a bind. IPv6 sockets are made
 * IPv6-only first. The first failure is turned into text by refusal() and returned. UniqueFd
 * closes each socket at the end of its loop pass, so nothing stays bound.
 */
#include "net/bind_check.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "net/tcp_connect.h"

namespace orvik::net {

namespace {

// Why binding the address failed with `err`.
std::string refusal(const SocketAddress& a, int err) {
  if (err == EADDRNOTAVAIL) return a.numeric + " is not an address of this machine";
  // EINVAL on an IPv6 address is only explained further for the two cases below; any other errno
  // falls through to the generic text.
  if (err == EINVAL && a.storage.ss_family == AF_INET6) {
    const in6_addr& raw = reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&raw)) return a.numeric + " is an IPv4-mapped address, which an IPv6 socket cannot bind";
    if (IN6_IS_ADDR_LINKLOCAL(&raw)) return a.numeric + " is a link-local address without the interface it is on";
  }
  return IoError::from_errno(err, a.numeric + " cannot be bound").text();
}

}  // namespace

std::string bind_problem(const std::string& host) {
  auto addresses = resolve_tcp(host, 0);
  if (!addresses.ok()) return addresses.error().text();
  for (const SocketAddress& a : *addresses) {
    // SOCK_CLOEXEC keeps the probe socket from being inherited by a program started while it is
    // open.
    UniqueFd sock(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return IoError::from_errno(errno, "cannot open a socket for " + a.numeric).text();
    if (a.storage.ss_family == AF_INET6) {
      const int on = 1;
      if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return IoError::from_errno(errno, "cannot make a socket IPv6-only").text();
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) return refusal(a, errno);
  }
  // Returned only when every resolved address was bound.
  return "";
}

}  // namespace orvik::net
