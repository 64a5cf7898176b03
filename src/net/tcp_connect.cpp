#include "net/tcp_connect.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/unique_fd.h"
#include "platform/probe.h"

namespace orvik::net {

Status tcp_connect(const sockaddr& address, socklen_t length, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
  UniqueFd sock(::socket(address.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    IoError e = IoError::from_errno(errno, "cannot open a socket");
    platform::note_probe_failure(e);
    return e;
  }
  if (::connect(sock.get(), &address, length) == 0) return Ok();
  if (errno != EINPROGRESS) return IoError::last_os_error();
  pollfd pfd{sock.get(), POLLOUT, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)));
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (n > 0) break;
    if (n == 0) return IoError(IoErrorKind::TimedOut, "connection timed out");
    if (errno != EINTR) return IoError::last_os_error();
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return IoError::last_os_error();
  if (err != 0) return IoError::from_errno(err);
  return Ok();
}

}  // namespace orvik::net
