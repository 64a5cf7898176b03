/*
 * Checks whether something accepts TCP connections at an address, within a time limit. resolve_tcp
 * turns a host and port into numeric addresses. tcp_connect_first tries them in the resolver's
 * order through tcp_connect and returns the text of the first that accepts. tcp_connect starts a
 * non-blocking connect and polls for writability against one deadline, then reads the socket's
 * pending error to learn whether the connection was accepted. Failures to open a socket or to run
 * the resolver are reported to the platform probe watch; refusals and time-outs are not.
 */
#include "net/tcp_connect.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"
#include "platform/probe.h"

namespace orvik::net {

Status tcp_connect(const sockaddr& address, socklen_t length, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once here, so retries after EINTR share the original budget rather than
  // restarting it. A negative limit clamps to 0, which makes the first poll a zero-wait check.
  const Clock::time_point deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
  UniqueFd sock(::socket(address.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    IoError e = IoError::from_errno(errno, "cannot open a socket");
    platform::note_probe_failure(e);
    return e;
  }
  // A non-blocking connect can still complete at once, usually on loopback; any errno other than
  // EINPROGRESS is then a final refusal.
  if (::connect(sock.get(), &address, length) == 0) return Ok();
  if (errno != EINPROGRESS) return IoError::last_os_error();
  pollfd pfd{sock.get(), POLLOUT, 0};
  for (;;) {
    // The time left is rounded up to whole milliseconds, so a remainder of 0.4 ms waits 1 ms
    // instead of 0. It is clamped to INT_MAX because poll takes an int timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)));
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (n > 0) break;
    if (n == 0) return IoError(IoErrorKind::TimedOut, "connection timed out");
    // Only EINTR loops back, with the wait recomputed from the shared deadline.
    if (errno != EINTR) return IoError::last_os_error();
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Poll only reports that the socket became writable or errored; SO_ERROR carries the connect's
  // real outcome, e.g. ECONNREFUSED, and 0 means accepted.
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return IoError::last_os_error();
  if (err != 0) return IoError::from_errno(err);
  return Ok();
}

std::string address_text(std::string_view host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + std::to_string(port);
}

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
  // No AI_ADDRCONFIG: on a host with loopback addresses only it would drop every address of "localhost".
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV: the port is passed as decimal text and no service-name lookup is made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // errno is captured straight after getaddrinfo, before later calls can overwrite it; it is
  // meaningful only for EAI_SYSTEM.
  const int err = errno;
  // unique_ptr calls freeaddrinfo only when the list is non-null, so every return path frees
  // exactly what was allocated.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (rc == EAI_SYSTEM || rc == EAI_MEMORY) {
    IoError e = IoError::from_errno(rc == EAI_MEMORY ? ENOMEM : err, "cannot resolve " + host);
    platform::note_probe_failure(e);
    return e;
  }
  if (rc != 0) return IoError(IoErrorKind::InvalidInput, "cannot resolve " + host + ": " + ::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Only IPv4 and IPv6 entries that fit a sockaddr_storage are kept; others are skipped
    // silently.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    char numeric[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, raw, numeric, sizeof numeric);
    s.numeric = numeric;
    s.text = address_text(s.numeric, port);
    out.push_back(std::move(s));
  }
  // A name that resolves only to other families yields no usable address and counts as
  // unresolvable.
  if (out.empty()) return IoError(IoErrorKind::InvalidInput, "cannot resolve " + host + ": no TCP address");
  return out;
}

Result<std::string> tcp_connect_first(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds limit) {
  // This error is returned unchanged only when the list is empty; otherwise the last attempt's
  // error replaces it. Each attempt gets the full limit, so n addresses can take up to n times the
  // limit.
  IoError last(IoErrorKind::InvalidInput, "no address to connect to");
  for (const SocketAddress& a : addresses) {
    Status st = tcp_connect(reinterpret_cast<const sockaddr&>(a.storage), a.length, limit);
    if (st.ok()) return a.text;
    last = st.error();
  }
  return last;
}

}  // namespace orvik::net
