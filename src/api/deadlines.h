// Connection deadlines: each connection arms a deadline around what it waits for (a request, its body, an
// answer's write), and its worker's sweep cancels the socket's operations once it has passed.
//
// A deadline costs no timer operation per request: the sweep looks at all of a worker's deadlines a few
// times a second while the worker has connections, and an idle worker has no timer at all. So a deadline
// fires up to one sweep period (and the coarse clock's few milliseconds) late.
//
// One sweep per worker; it, its deadlines and their sockets are touched on that worker's thread only. A
// deadline must stay in its sweep (SweepEntry) no longer than its socket lives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace orvik::api {

// Deadlines are looked at a few times a second, so the coarse clock's few milliseconds of resolution are
// plenty; reading it costs less than the fine clock on every request.
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// The deadline of one connection's socket.
class Deadline {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket's operations are cancelled once `limit` has passed from now, until disarm().
  void arm(std::chrono::milliseconds limit) {
    at_ = CoarseClock::now() + limit;
    expired_ = false;
  }
  void disarm() { at_ = CoarseClock::time_point::max(); }
  // The socket's operations were cancelled because the armed deadline passed (until the next arm()).
  bool expired() const { return expired_; }

 private:
  friend class DeadlineSweep;
  boost::asio::ip::tcp::socket& socket_;
  CoarseClock::time_point at_ = CoarseClock::time_point::max();
  bool expired_ = false;
};

// The deadlines of one worker's connections.
class DeadlineSweep {
 public:
  explicit DeadlineSweep(boost::asio::io_context& ctx) : timer_(ctx) {}
  DeadlineSweep(const DeadlineSweep&) = delete;
  DeadlineSweep& operator=(const DeadlineSweep&) = delete;

  // How many deadlines it holds: one for each connection open on the worker.
  std::size_t size() const { return open_.size(); }

 private:
  friend class SweepEntry;
  void add(Deadline& d);
  void remove(Deadline& d);
  boost::asio::awaitable<void> sweep();

  std::vector<Deadline*> open_;
  boost::asio::steady_timer timer_;
  bool sweeping_ = false;
};

// Puts a deadline under a sweep for as long as it lives.
class SweepEntry {
 public:
  SweepEntry(DeadlineSweep& sweep, Deadline& deadline) : sweep_(sweep), deadline_(deadline) { sweep_.add(deadline_); }
  ~SweepEntry() { sweep_.remove(deadline_); }
  SweepEntry(const SweepEntry&) = delete;
  SweepEntry& operator=(const SweepEntry&) = delete;

 private:
  DeadlineSweep& sweep_;
  Deadline& deadline_;
};

}  // namespace orvik::api
