#include "api/acceptor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>

#include <string>

#include "api/connection.h"
#include "logging/log.h"

namespace orvik::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// After an accept failure (out of descriptors or memory, say), the next attempt waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Connections fill one worker after the other until each is busy: a worker with many connections answers
// them in batches, where workers with a few each would each go to sleep and be woken for almost every
// request. Once all are busy, the least loaded one takes the next.
Worker& worker_for_next_connection(State& st) {
  Worker* least = nullptr;
  std::size_t fewest = 0;
  for (auto& w : st.workers) {
    const std::size_t n = w->connections.load(std::memory_order_relaxed);
    if (n < st.options.busy_connections) return *w;
    if (!least || n < fewest) {
      least = w.get();
      fewest = n;
    }
  }
  return *least;
}

// Whether a client waits in the listen backlog. Does not wait.
bool client_waiting(State& st) {
  pollfd p{st.acceptor->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The two things the accept loop waits for at the bound; neither throws.
asio::awaitable<void> until_woken(State& st) {
  st.accept_pause->expires_at(asio::steady_timer::time_point::max());
  co_await st.accept_pause->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> until_client_waits(State& st) {
  co_await st.acceptor->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

// Waits while the server holds as many connections as its bound (see connection_bound): a client that waits
// in the backlog takes the place of the connection idle longest. False when the server stops meanwhile.
// `said`: the bound has been logged, until the connections fall well below it.
asio::awaitable<bool> room_for_a_connection(State& st, bool& said) {
  if (st.open_connections.load() < st.connection_limit - st.connection_limit / 8) said = false;
  while (st.open_connections.load() >= st.connection_limit) {
    st.accept_held.store(true);
    // A connection that closed before the flag was up did not see it: look again.
    if (st.open_connections.load() < st.connection_limit) break;
    if (!said)
      log::warn(kApiLogTarget,
                "the control API holds {} connections, its bound; new ones take the place of idle ones, or wait "
                "until one closes",
                st.connection_limit);
    said = true;
    if (!client_waiting(st)) {
      co_await (until_client_waits(st) || until_woken(st));
    } else if (close_longest_idle(st)) {
      // Woken by its close, or when it turned out busy.
      co_await until_woken(st);
    } else {
      st.awaiting_idle.store(true);
      co_await until_woken(st);
      st.awaiting_idle.store(false);
    }
    if (st.stopping || !st.acceptor->is_open()) co_return false;
  }
  st.accept_held.store(false);
  co_return true;
}

// Returns the heap's free pages once the connections have fallen to a quarter of their peak: glibc keeps
// what a flood of connections freed otherwise (fragments between blocks still in use cannot be trimmed
// from the top). The peak starts again from the connections left, so a slower fall gives back again.
void give_back_after_flood(State& st, std::size_t open) {
  std::size_t peak = st.connections_peak.load();
  if (peak < kGiveBackPeak || open > peak / 4) return;
  if (!st.connections_peak.compare_exchange_strong(peak, open)) return;  // another thread gives it back
  ::malloc_trim(0);
}

}  // namespace

Result<tcp::acceptor> open_listener(asio::io_context& ctx, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor acceptor(ctx);
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  // Plain address reuse only: SO_REUSEPORT would let a second server share the port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec.category() == asio::error::get_system_category()) return IoError::from_errno(ec.value());
    return io_error(IoErrorKind::Other, "cannot bind 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  // Programs the service starts must not inherit the listener.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  return acceptor;
}

asio::awaitable<void> accept_loop(State& st) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  bool failing = false;
  bool at_bound = false;
  for (;;) {
    if (!co_await room_for_a_connection(st, at_bound)) break;
    Worker& worker = worker_for_next_connection(st);
    auto [ec, socket] = co_await st.acceptor->async_accept(worker.ctx, kTuple);
    if (st.stopping || ec == asio::error::operation_aborted || !st.acceptor->is_open()) break;
    if (!ec) {
      if (failing) log::info(kApiLogTarget, "the control API accepts connections again");
      failing = false;
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      start_connection(st, worker, std::move(socket));
      const std::size_t open = st.open_connections.load();
      std::size_t peak = st.connections_peak.load();
      while (open > peak && !st.connections_peak.compare_exchange_weak(peak, open)) {
      }
      continue;
    }
    // A connection that went away before it was taken, or a signal: take the next one.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again)
      continue;
    // Out of descriptors or memory: said once, then tried again shortly, while the connections that are
    // open go on being served and free what they hold.
    if (!failing) log::error(kApiLogTarget, "the control API cannot accept a connection: {}", ec.message());
    failing = true;
    st.accept_pause->expires_after(kAcceptPause);
    co_await st.accept_pause->async_wait(kTuple);
  }
}

void wake_acceptor(State& st) {
  if (st.accept_held.exchange(false)) asio::post(st.acceptor_context(), [&st] { st.accept_pause->cancel(); });
}

void connection_idle(State& st) {
  if (st.awaiting_idle.load(std::memory_order_relaxed) && st.awaiting_idle.exchange(false)) wake_acceptor(st);
}

void connection_closed(State& st) {
  const std::size_t before = st.open_connections.fetch_sub(1);
  if (before <= st.connection_limit) wake_acceptor(st);
  give_back_after_flood(st, before - 1);
}

void close_listener(State& st) {
  ErrorCode ignored;
  if (st.acceptor) st.acceptor->close(ignored);
  if (st.accept_pause) st.accept_pause->cancel();
}

}  // namespace orvik::api
