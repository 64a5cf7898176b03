// The server's life: bind, run, the graceful stop and the join of its workers. What it drives: the listener
// and the placement of connections (api/acceptor.h), the connection loop (api/connection.h) with its head
// checks (api/request_head.h), routes (api/routes.h), answers (api/answers.h) and deadlines
// (api/deadlines.h); the state they share is api/server_state.h.
#include "api/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "api/acceptor.h"
#include "api/answers.h"
#include "api/connection.h"
#include "api/server_state.h"
#include "logging/log.h"

namespace orvik::api {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The three plain builders below leave content_type empty, so their answers carry no Content-Type
// header.
ApiResponse ok_response() { return ApiResponse{200, {}, std::nullopt}; }

ApiResponse text_response(std::string body) { return ApiResponse{200, std::move(body), std::nullopt}; }

ApiResponse forbidden_response() { return ApiResponse{403, {}, std::nullopt}; }

// Both error forms wrap the text as {"error":...} through error_response_body and label it
// application/json.
ApiResponse error_response(int status, const IoError& error) { return error_response(status, error.text()); }

ApiResponse error_response(int status, std::string_view text) {
  return ApiResponse{status, error_response_body(text), std::string("application/json")};
}

// Keeps kDescriptorReserve back, but never more than half of the limit, then caps at
// kMaxConnections: a limit of 1024 keeps 256 and gives 768; a limit of 300 keeps 150 and gives
// 150; an unlimited limit gives 4096.
std::size_t connection_bound(std::uint64_t descriptor_limit) {
  const std::uint64_t kept = std::min<std::uint64_t>(kDescriptorReserve, descriptor_limit / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - kept, kMaxConnections));
}

ApiResponse alive_response() {
  return ApiResponse{200, "Orvik Technologies", std::string("text/plain; charset=utf-8")};
}

namespace {

// The logical processors this process may run on (a CPU set or container limits them below the machine's
// count).
std::size_t usable_processors() {
  // Counts the CPUs in this thread's affinity mask; if that call fails or finds none, it falls
  // back to hardware_concurrency, which may report 0, so at least one is returned.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

HttpServer::State::State(ApiHandlers h, ServerOptions o)
    : options(o), keep_alive(keep_alive_value(o.keep_alive_timeout)), routes(std::move(h), keep_alive) {
  // A threads value of 0 means one worker per usable processor; each Worker is created here, but
  // its thread starts only in run().
  const std::size_t n = options.threads ? options.threads : usable_processors();
  for (std::size_t k = 0; k < n; ++k) workers.push_back(std::make_unique<Worker>());
}

HttpServer::HttpServer(ApiHandlers handlers, ServerOptions options)
    : state_(std::make_unique<State>(std::move(handlers), options)) {}

HttpServer::~HttpServer() {
  stop();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The listener is closed here only when run() never started; once run() has started, run() or
    // stop() has arranged its closing.
    if (state_->run == State::Run::NotStarted) close_listener(*state_);
  }
  // Requests that outlived the stop bound are waited for here: no worker may outlive what it serves from.
  for (auto& w : state_->workers)
    if (w->thread.joinable()) w->thread.join();
}

Status HttpServer::bind() {
  auto& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.bound) return io_error(IoErrorKind::AlreadyExists, "the control API is already bound");
  auto acceptor = open_listener(st.acceptor_context(), st.options.port);
  if (!acceptor.ok()) return acceptor.error();
  boost::system::error_code ec;
  // With options.port 0 the kernel picks the port; local_endpoint reads back the one chosen, which
  // port() then reports.
  st.port = acceptor.value().local_endpoint(ec).port();
  st.acceptor.emplace(std::move(acceptor.value()));
  st.accept_pause.emplace(st.acceptor_context());
  rlimit descriptors{};
  // A failed getrlimit or an unlimited RLIMIT_NOFILE counts as the largest limit, so the bound
  // comes out at kMaxConnections.
  const std::uint64_t limit = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                                  ? descriptors.rlim_cur
                                  : std::numeric_limits<std::uint64_t>::max();
  st.connection_limit = connection_bound(limit);
  st.bound = true;
  return Ok();
}

std::uint16_t HttpServer::port() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->port;
}

Status HttpServer::run() {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.bound) return io_error(IoErrorKind::NotConnected, "the control API is not bound");
    if (st.run != State::Run::NotStarted) return io_error(IoErrorKind::AlreadyExists, "the control API runs already");
    // A stop that came before run(): nothing is started, the listener is closed and waiters in
    // stop() are woken.
    if (st.stop_requested) {
      st.run = State::Run::Done;
      close_listener(st);
      st.cv.notify_all();
      return Ok();
    }
    st.run = State::Run::Running;
    // Set before any thread starts, so the decrements under mu reach 0 only once every thread has
    // ended.
    st.threads_running = st.workers.size();
    asio::co_spawn(st.acceptor_context(), accept_loop(st), asio::detached);
    for (auto& w : st.workers) {
      Worker* worker = w.get();
      worker->thread = std::thread([&st, worker] {
        // Returns once the loop runs out of work, which stop() allows by resetting keep.
        worker->ctx.run();
        std::lock_guard<std::mutex> lock(st.mu);
        if (--st.threads_running == 0) st.cv.notify_all();
      });
    }
  }
  std::unique_lock<std::mutex> lock(st.mu);
  // Without a stop, this waits for any notify; after a stop, it waits at most until stop_deadline
  // and then returns even if workers still run.
  for (;;) {
    if (st.threads_running == 0) break;
    if (st.stop_requested && Clock::now() >= st.stop_deadline) break;
    if (st.stop_requested) {
      st.cv.wait_until(lock, st.stop_deadline);
    } else {
      st.cv.wait(lock);
    }
  }
  const bool finished = st.threads_running == 0;
  st.left_running = !finished;
  st.run = State::Run::Done;
  st.cv.notify_all();
  lock.unlock();
  // Threads are joined only when all have ended; otherwise left_running is set and the destructor
  // joins them later.
  if (finished) {
    for (auto& w : st.workers) w->thread.join();
  } else {
    log::warn(kApiLogTarget, "control API stopped with requests still running");
  }
  return Ok();
}

bool HttpServer::stop() {
  State& st = *state_;
  // Connections are told outside the lock: the last reference to one may go here, and its destructor
  // takes the lock.
  std::vector<std::shared_ptr<Connection>> open;
  std::unique_lock<std::mutex> lock(st.mu);
  // Only the first call sets the deadline and tells the connections; later calls just wait on the
  // same deadline.
  if (!st.stop_requested) {
    st.stop_requested = true;
    st.stop_deadline = Clock::now() + st.options.stop_timeout;
    st.stopping = true;
    if (st.run == State::Run::Running) {
      asio::post(st.acceptor_context(), [&st] { close_listener(st); });
      for (auto& weak : st.connections)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    // The loops end once the work they have is done.
    for (auto& w : st.workers) w->keep.reset();
    st.cv.notify_all();
  }
  // Before run(), setting the flags is all that is needed: run() sees stop_requested and returns
  // at once.
  if (st.run == State::Run::NotStarted) return true;
  lock.unlock();
  for (auto& c : open) close_when_idle(c);
  open.clear();
  lock.lock();
  // Wakes when the workers end or run() has returned; the result is whether every thread had ended
  // by then.
  st.cv.wait_until(lock, st.stop_deadline, [&] { return st.threads_running == 0 || st.run == State::Run::Done; });
  return st.threads_running == 0;
}

bool HttpServer::work_left_running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->left_running;
}

}  // namespace orvik::api
