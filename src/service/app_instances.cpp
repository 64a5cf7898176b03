#include "service/app_instances.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <algorithm>
#include <iterator>

namespace orvik::service {

Task<FifoLock::Taken> FifoLock::acquire(bool begun) {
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
      [this, begun](auto handler) {
        using Handler = decltype(handler);
        std::unique_lock<std::mutex> lock(mu_);
        // Freed meanwhile, or (for one that has not begun) closed or no room: answered at once, through the
        // loop like any other waiter.
        const bool closed = closed_ && !begun;
        if (closed || !held_ || (!begun && waiters_.size() >= kMaxWaiters)) {
          const Taken now = closed ? Taken::Closed : held_ ? Taken::QueueFull : Taken::Yes;
          held_ = held_ || now == Taken::Yes;
          lock.unlock();
          WaiterFor<Handler>(std::move(handler), 0, begun).resume(now);
          return;
        }
        const std::uint64_t ticket = ++next_ticket_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Behind the waiters that have begun, ahead of those that have not.
        waiters_.insert(begun ? first_not_begun() : waiters_.end(),
                        std::make_unique<WaiterFor<Handler>>(std::move(handler), ticket, begun));
        lock.unlock();
        // The slot is the waiter's coroutine's, on this thread; it is cleared when the coroutine resumes.
        if (slot.is_connected())
          slot.assign([this, ticket](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel(ticket);
          });
      },
      asio::use_awaitable);
}

void FifoLock::cancel(std::uint64_t ticket) {
  std::unique_ptr<Waiter> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->ticket == ticket; });
    if (it == waiters_.end()) return;  // served already: the lock is on its way to it
    gone = std::move(*it);
    waiters_.erase(it);
  }
  gone->resume(Taken::Cancelled);
}

std::deque<std::unique_ptr<FifoLock::Waiter>>::iterator FifoLock::first_not_begun() {
  return std::find_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->begun; });
}

void FifoLock::close() {
  std::deque<std::unique_ptr<Waiter>> refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    const auto from = first_not_begun();
    refused.assign(std::make_move_iterator(from), std::make_move_iterator(waiters_.end()));
    waiters_.erase(from, waiters_.end());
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
