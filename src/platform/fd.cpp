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

Result<Pipe> open_pipe(const std::string& context) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fd_failure(errno, context);
  Pipe p{UniqueFd(ends[0]), UniqueFd(ends[1])};
  p.read = high(std::move(p.read));
  if (!p.read.valid()) return fd_failure(errno, context);
  p.write = high(std::move(p.write));
  if (!p.write.valid()) return fd_failure(errno, context);
  return p;
}

Result<SocketPair> open_socket_pair(int type, const std::string& context) {
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return fd_failure(errno, context);
  SocketPair p{UniqueFd(ends[0]), UniqueFd(ends[1])};
  p.ours = high(std::move(p.ours));
  if (!p.ours.valid()) return fd_failure(errno, context);
  p.theirs = high(std::move(p.theirs));
  if (!p.theirs.valid()) return fd_failure(errno, context);
  return p;
}

Result<UniqueFd> kept_high(UniqueFd fd, const std::string& context) {
  fd = high(std::move(fd));
  if (!fd.valid()) return fd_failure(errno, context);
  return fd;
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
