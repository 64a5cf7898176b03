/*
 * Keeps a fixed table of path slots that RemovalGuards claim and free and a signal handler reads.
 * A guard moves its slot from Free to Filling to Armed and back to Free on release; the handler
 * unlinks only Armed slots, with acquire loads paired to the release store made after the path is
 * copied. remove_on_fatal_signals records the installing process and thread; the handler passes a
 * signal taken on another thread to that one, then restores the default action and raises the
 * signal again.
 */
#include "common/signal_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace orvik::signal_cleanup {
namespace {

enum State : int { kFree = 0, kFilling = 1, kArmed = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
// A lock-based atomic could block forever in a handler that interrupted the thread holding its
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the states");

Slot g_slots[kSlots];
pid_t g_pid = 0;  // the program that installed the handler
pid_t g_tid = 0;  // its thread that fills the table

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void end_as_the_signal_would(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked until the handler returns, then delivered with its default action.
  ::raise(sig);
}

void on_fatal_signal(int sig) {
  const int saved = errno;
  if (::getpid() != g_pid) return end_as_the_signal_would(sig);  // a forked child: the files are its parent's
  // If passing the signal on fails, this thread removes the files itself.
  if (::gettid() != g_tid && ::tgkill(g_pid, g_tid, sig) == 0) {
    errno = saved;
    return;
  }
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == kArmed) ::unlink(s.path);
  end_as_the_signal_would(sig);
}

}  // namespace

void remove_on_fatal_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pid = ::getpid();
    g_tid = ::gettid();
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      ::sigemptyset(&sa.sa_mask);
      // One handler at a time: a second signal waits until the first has removed everything.
      for (int other : kSignals) ::sigaddset(&sa.sa_mask, other);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

RemovalGuard::RemovalGuard(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // An empty or overlong path claims no slot: slot_ stays -1 and nothing is removed on a signal.
  if (text.empty() || text.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    // Claiming by compare-exchange keeps two threads out of one slot, and kFilling keeps the
    // handler from reading a half-copied path.
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    // size()+1 copies the terminator; it fits because size() < PATH_MAX.
    std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
    g_slots[i].state.store(kArmed, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

RemovalGuard::RemovalGuard(RemovalGuard&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

RemovalGuard& RemovalGuard::operator=(RemovalGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own slot is freed first, so it is not left armed when it takes the other's.
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void RemovalGuard::release() noexcept {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

}  // namespace orvik::signal_cleanup
