/*
 * Each test opens a socket of the address's family, binds it, listens when it is TCP and reads its
 * local name back; the UniqueFd closes the socket when the test returns, so the port is released
 * before the next test begins.
 */
#include "checkport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "common/unique_fd.h"

namespace orvik::cli::checkport {
namespace {

// Opened, bound (and for TCP listening), and able to name its local address.
template <typename Address>
bool test_bind(int type, const Address& address) {
  // The family is read from the address's own first field, so one template serves both sockaddr_in
  // and sockaddr_in6.
  UniqueFd s(::socket(reinterpret_cast<const sockaddr*>(&address)->sa_family, type | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  // A port that binds but cannot listen still counts as taken.
  if (type == SOCK_STREAM && ::listen(s.get(), 128) != 0) return false;
  Address local{};
  socklen_t len = sizeof local;
  return ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0;
}

sockaddr_in v4(in_addr_t host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in6 v6(const in6_addr& host, std::uint16_t port) {
  sockaddr_in6 a{};  // flow information and scope id 0
  a.sin6_family = AF_INET6;
  a.sin6_addr = host;
  a.sin6_port = htons(port);
  return a;
}

}  // namespace

bool test_bind_tcp(const sockaddr_in& address) { return test_bind(SOCK_STREAM, address); }
bool test_bind_tcp(const sockaddr_in6& address) { return test_bind(SOCK_STREAM, address); }
bool test_bind_udp(const sockaddr_in& address) { return test_bind(SOCK_DGRAM, address); }
bool test_bind_udp(const sockaddr_in6& address) { return test_bind(SOCK_DGRAM, address); }

bool is_free(std::uint16_t port) {
  const sockaddr_in6 any6 = v6(in6addr_any, port), loop6 = v6(in6addr_loopback, port);
  const sockaddr_in any4 = v4(INADDR_ANY, port), loop4 = v4(INADDR_LOOPBACK, port);
  // The chained && stops at the first failing test, so later sockets are never opened.
  return test_bind_tcp(any6) && test_bind_tcp(any4) && test_bind_tcp(loop6) && test_bind_tcp(loop4) &&
         test_bind_udp(any6) && test_bind_udp(any4) && test_bind_udp(loop6) && test_bind_udp(loop4);
}

}  // namespace orvik::cli::checkport
