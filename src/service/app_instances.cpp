#include "service/app_instances.h"

namespace orvik::service {

Task<void> FifoLock::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return;
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock<std::mutex> lock(mu_);
        // Freed meanwhile: taken at once, resumed through the loop like any other waiter.
        if (!held_) {
          held_ = true;
          lock.unlock();
          WaiterFor<decltype(handler)>(std::move(handler)).resume();
          return;
        }
        waiters_.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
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
  next->resume();
}

}  // namespace orvik::service
