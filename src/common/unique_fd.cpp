/*
 * Closes descriptors for UniqueFd: reset closes silently, close_checked returns close(2)'s errno.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvik {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held keeps it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_checked() noexcept {
  return ::close(release()) == 0 ? 0 : errno;
}

}  // namespace orvik
