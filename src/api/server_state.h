// What the parts of the control API's server share: the options and route table, the workers with their
// event loops, the listener, the open connections, and the run and stop state.
//
// Threads: `mu` guards the fields from `bound` to `connections`, and `cv` tells of their changes. The
// options, keep_alive, routes and workers are fixed once the State is built, connection_limit once it is
// bound; the atomics are read anywhere without the lock. The listener and the pause after a failed accept
// (also the wait at the connection bound) belong to the acceptor context's thread once run() has started it
// (bind() sets them up before, under `mu`).
//
// Ownership: HttpServer owns the State and joins every worker thread before the State goes (see
// HttpServer's destructor), so what lives on a worker's loop (connections and their coroutines, the accept
// loop) may refer to the State and its Worker by reference.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/deadlines.h"
#include "api/http_server.h"
#include "api/routes.h"

namespace orvik::api {

struct Connection;

// One worker: a thread with an event loop of its own, and the deadlines of the connections it serves.
struct Worker {
  boost::asio::io_context ctx{1};
  // Keeps the loop running while it has nothing to do, until the server stops.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep{
      std::in_place, ctx.get_executor()};
  std::thread thread;
  // The deadlines of this worker's connections, touched on its thread only.
  DeadlineSweep deadlines{ctx};
  // How many connections it serves: the acceptor reads it to choose a worker (`deadlines` is this thread's
  // own).
  std::atomic<std::size_t> connections{0};
};

struct HttpServer::State {
  State(ApiHandlers handlers, ServerOptions options);

  ServerOptions options;
  std::string keep_alive;  // the Keep-Alive header's value
  RouteTable routes;
  std::atomic<bool> stopping{false};
  // connection_bound() of the descriptor limit, set by bind().
  std::size_t connection_limit = 0;
  // Connections accepted and not yet closed.
  std::atomic<std::size_t> open_connections{0};
  // The peak of open_connections since the heap was last given back (kGiveBackPeak).
  std::atomic<std::size_t> connections_peak{0};
  // The accept loop waits (on accept_pause) at the bound: the next connection to close wakes it, and so does
  // one that goes idle while `awaiting_idle` (a client waits in the backlog and none is idle).
  std::atomic<bool> accept_held{false};
  std::atomic<bool> awaiting_idle{false};
  // Bytes of answers being written (kWaitingAnswerBytesLimit).
  std::atomic<std::size_t> answer_bytes{0};

  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  std::uint16_t port = 0;
  enum class Run { NotStarted, Running, Done } run = Run::NotStarted;
  bool stop_requested = false;
  std::chrono::steady_clock::time_point stop_deadline{};
  std::size_t threads_running = 0;
  bool left_running = false;
  std::list<std::weak_ptr<Connection>> connections;

  // The loops go before the objects that live on them.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> accept_pause;

  boost::asio::io_context& acceptor_context() { return workers.front()->ctx; }
};

using State = HttpServer::State;

}  // namespace orvik::api
