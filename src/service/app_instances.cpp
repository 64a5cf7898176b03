#include "service/app_instances.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <algorithm>
#include <atomic>

namespace orvik::service {

std::uint64_t FifoLock::next_place() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

Task<FifoLock::Taken> FifoLock::acquire(std::uint64_t place, bool begun) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ && !begun) co_return Taken::Closed;
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return Taken::Yes;
    }
  }
  // Its client went away before it came to wait (never one that has begun: its cancellation is off).
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Taken::Cancelled;

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Taken)>(
      [this, place, begun](auto handler) {
        using Handler = decltype(handler);
        std::unique_lock<std::mutex> lock(mu_);
        // Freed meanwhile, or (for one that has not begun) closed or no room: answered at once, through the
        // loop like any other waiter.
        const bool closed = closed_ && !begun;
        if (closed || !held_ || (!begun && waiters_.size() >= kMaxWaiters)) {
          const Taken now = closed ? Taken::Closed : held_ ? Taken::QueueFull : Taken::Yes;
          held_ = held_ || now == Taken::Yes;
          lock.unlock();
          WaiterFor<Handler>(std::move(handler), 0, place, begun).resume(now);
          return;
        }
        const std::uint64_t id = ++next_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Behind the waiters whose requests asked a lock before, ahead of the others.
        const auto behind =
            std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->place > place; });
        waiters_.insert(behind, std::make_unique<WaiterFor<Handler>>(std::move(handler), id, place, begun));
        lock.unlock();
        // The slot is the waiter's coroutine's, on this thread; it is cleared when the coroutine resumes.
        if (slot.is_connected())
          slot.assign([this, id](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel(id);
          });
      },
      asio::use_awaitable);
}

void FifoLock::cancel(std::uint64_t id) {
  std::unique_ptr<Waiter> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->id == id; });
    if (it == waiters_.end()) return;  // served already: the lock is on its way to it
    gone = std::move(*it);
    waiters_.erase(it);
  }
  gone->resume(Taken::Cancelled);
}

void FifoLock::close() {
  std::deque<std::unique_ptr<Waiter>> refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    std::deque<std::unique_ptr<Waiter>> kept;
    for (auto& w : waiters_) (w->begun ? kept : refused).push_back(std::move(w));
    waiters_ = std::move(kept);
  }
  for (auto& w : refused) w->resume(Taken::Closed);
}

bool FifoLock::full() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_ && waiters_.size() >= kMaxWaiters;
}

void FifoLock::release() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter: nobody can take it in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume(Taken::Yes);
}

}  // namespace orvik::service
