#include "platform/pidfd.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "platform/process.h"

namespace orvik::platform::detail {

namespace {

// Not in glibc 2.36's headers; the kernel has had it since 6.9.
constexpr unsigned kSignalProcessGroup = 1U << 2;

long send(int pidfd, int sig, unsigned flags) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags); }

}  // namespace

Result<UniqueFd> open_pidfd(pid_t pid) {
  const std::string what = "cannot open process " + std::to_string(pid);
  if (!process::valid_pid(pid)) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ESRCH) return IoError(IoErrorKind::NotFound, "process " + std::to_string(pid) + " does not exist", err);
    return IoError::from_errno(err, what);
  }
  // Kept clear of the standard streams, as every descriptor of the layer.
  return kept_high(std::move(fd), what);
}

int pidfd_signal(int pidfd, int sig) { return send(pidfd, sig, 0) == 0 ? 0 : errno; }

int pidfd_signal_group(int pidfd, pid_t group, int sig) {
  if (send(pidfd, sig, kSignalProcessGroup) == 0) return 0;
  if (errno != EINVAL) return errno;
  // An older kernel: the leader, still unreaped, keeps its id (and so the group's) from being reused.
  if (send(pidfd, 0, 0) != 0) return errno;
  return ::kill(-group, sig) == 0 ? 0 : errno;
}

}  // namespace orvik::platform::detail
