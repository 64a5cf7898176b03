#include "logging/console.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/atomic_file.h"

namespace orvik::log::console {
namespace {

std::mutex g_console_mu;

}  // namespace

// SIGPIPE is held back during the write and a signal raised by it is consumed.
int write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = write_all(fd, data);
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

int write_lines(int fd, std::span<const std::string> lines) {
  std::lock_guard<std::mutex> lk(g_console_mu);
  for (const std::string& line : lines)
    if (int err = write_without_sigpipe(fd, line); err != 0) return err;
  return 0;
}

}  // namespace orvik::log::console
