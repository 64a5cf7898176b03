#include "platform/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/probe.h"

namespace orvik::platform {

namespace {

// Moves a descriptor below 3 to a close-on-exec one at 3 or above; invalid (errno set) when that fails.
UniqueFd high(UniqueFd fd) {
  if (!fd.valid() || fd.get() >= 3) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// The error of a descriptor that could not be had, noted for a check that is watched.
IoError fd_failure(int err, const std::string& context) {
  IoError e = IoError::from_errno(err, context);
  note_probe_failure(e);
  return e;
}

}  // namespace

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, const std::string& context, mode_t mode) {
  UniqueFd fd = high(UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode)));
  if (!fd.valid()) return fd_failure(errno, context);
  return fd;
}

Result<UniqueFd> kept_high(UniqueFd fd, const std::string& context) {
  fd = high(std::move(fd));
  if (!fd.valid()) return fd_failure(errno, context);
  return fd;
}

namespace {

// The two ends a pipe2 or socketpair call filled in, each kept at 3 or above.
Result<std::pair<UniqueFd, UniqueFd>> both_high(const int (&ends)[2], const std::string& context) {
  UniqueFd first(ends[0]);
  UniqueFd second(ends[1]);
  auto a = kept_high(std::move(first), context);
  if (!a.ok()) return a.error();
  auto b = kept_high(std::move(second), context);
  if (!b.ok()) return b.error();
  return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace

Result<Pipe> open_pipe(const std::string& context) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fd_failure(errno, context);
  auto both = both_high(ends, context);
  if (!both.ok()) return both.error();
  return Pipe{std::move(both->first), std::move(both->second)};
}

Result<SocketPair> open_socket_pair(int type, const std::string& context) {
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return fd_failure(errno, context);
  auto both = both_high(ends, context);
  if (!both.ok()) return both.error();
  return SocketPair{std::move(both->first), std::move(both->second)};
}

bool read_exact(int fd, void* data, std::size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace orvik::platform
