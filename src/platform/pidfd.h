// Process descriptors (pidfds), as the platform layer's modules share them (not part of its interface; the
// public routine is process::signal_verified). A pidfd names one process, not a number: once that process
// has been reaped, a signal through it fails with ESRCH and never reaches whoever got the pid since.
#pragma once

#include <sys/types.h>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace orvik::platform::detail {

// A pidfd of the process that holds `pid` now (close-on-exec, at 3 or above); NotFound when none does.
Result<UniqueFd> open_pidfd(pid_t pid);
// The signal to that process: 0, or the errno (ESRCH once it has been reaped). System calls only.
int pidfd_signal(int pidfd, int sig);
// The signal to every member of the process group that the pidfd's process was started to lead (`group`,
// its pid), also after that process has ended: the kernel addresses the group itself, so a group that
// later gets the same id is never reached. Kernels older than 6.9 cannot address a group by pidfd: there the
// group is signalled by its id only while its leader is not reaped yet (the id cannot be reused until then).
// 0, or the errno (ESRCH when no member is left). System calls only: safe in a forked child.
int pidfd_signal_group(int pidfd, pid_t group, int sig);

}  // namespace orvik::platform::detail
