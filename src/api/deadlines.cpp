/*
 * Keeps one worker's connection deadlines in a list and sweeps it from a single coroutine. add()
 * starts the sweep when none runs; the sweep wakes every kSweepPeriod and cancels the sockets of
 * deadlines past due; it ends once the list is empty, and the next add() starts it again.
 */
#include "api/deadlines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace orvik::api {

namespace asio = boost::asio;

namespace {

constexpr auto kSweepPeriod = std::chrono::milliseconds(100);

}  // namespace

void DeadlineSweep::add(Deadline& d) {
  open_.push_back(&d);
  if (!sweeping_) {
    sweeping_ = true;
    asio::co_spawn(timer_.get_executor(), sweep(), asio::detached);
  }
}

void DeadlineSweep::remove(Deadline& d) {
  auto it = std::find(open_.begin(), open_.end(), &d);
  *it = open_.back();
  open_.pop_back();
  // The last one gone: the sweep ends now rather than at its next look.
  if (open_.empty()) timer_.cancel();
}

asio::awaitable<void> DeadlineSweep::sweep() {
  while (!open_.empty()) {
    timer_.expires_after(kSweepPeriod);
    // as_tuple turns the cancel from remove() into a returned error rather than an exception, so
    // the loop checks open_ again and ends if it is empty.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto now = CoarseClock::now();
    for (Deadline* d : open_) {
      if (d->expired_ || d->at_ > now) continue;
      d->expired_ = true;
      boost::system::error_code ignored;
      d->socket_.cancel(ignored);
    }
  }
  sweeping_ = false;
}

}  // namespace orvik::api
