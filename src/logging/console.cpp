#include "logging/console.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

#include "common/atomic_file.h"

namespace orvik::log::console {
namespace {

// A lock served in the order it was asked, handed straight to the next waiter (only that one wakes). A plain
// mutex lets a relay that writes piece after piece take it again before a waiting writer wakes, and so hold
// the waiter for the whole of a long line.
class ArrivalOrderLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter me;
    waiters_.push_back(&me);
    me.turn.wait(lk, [&] { return me.handed; });
  }
  void unlock() {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->handed = true;
    next->turn.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool handed = false;
  };
  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

// Never destroyed: relay threads may still write while the process exits.
ArrivalOrderLock& console_lock() {
  static ArrivalOrderLock* lock = new ArrivalOrderLock();
  return *lock;
}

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
  for (const std::string& line : lines) {
    std::lock_guard<ArrivalOrderLock> lk(console_lock());
    if (int err = write_without_sigpipe(fd, line); err != 0) return err;
  }
  return 0;
}

}  // namespace orvik::log::console
