// The control API's HTTP layer: routes, body extraction and refusals, answers, bounded graceful stop.
//
// Handlers are plugged in as coroutines; this layer owns everything between the socket and the parsed
// record: the Host/Origin guard, the framing rules, the Content-Type and 4096-byte rules, decoding, the JSON
// faults (409), 404 for anything outside the route table and the fixed /alive answer.
//
// Event-driven: a few worker threads each run their own event loop; a connection lives on one of them.
// Nothing here blocks a worker: an idle connection, a slow sender or a handler that awaits something holds
// no thread, so /alive is answered whatever the other connections do. A handler must therefore never
// block its worker; it awaits instead (the service runs blocking work on a pool of its own).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "common/io_error.h"

namespace orvik::api {

inline constexpr const char* kApiLogTarget = "orvik_bus::api_handlers";
inline constexpr std::size_t kJsonBodyLimit = 4096;

// Descriptors kept back from the control API's connections for the rest of the service: the managers'
// programs, probes and files, the configuration store, the logs, the server's own event loops.
inline constexpr std::size_t kDescriptorReserve = 256;
// The most connections the server holds open at once, whatever the descriptor limit.
inline constexpr std::size_t kMaxConnections = 4096;
// How many connections the server holds open at once under a descriptor limit (RLIMIT_NOFILE as bind() finds
// it): the limit less kDescriptorReserve, never more than half of a limit that small, and at most
// kMaxConnections. At the bound, a client waiting in the kernel's listen backlog takes the place of the
// connection idle longest (waiting for its next request, or for its first), which is closed, as nginx does;
// while none is idle, new connections wait in the backlog until one closes or goes idle. The open ones (and
// /alive on them) are served as ever.
std::size_t connection_bound(std::uint64_t descriptor_limit);

// Bytes of answers (status line, headers and body) the server holds for clients that have not read them yet,
// across all connections. An answer that would take the total past it is replaced by 503 at once, so
// clients that never read cannot make the service hold more.
inline constexpr std::size_t kWaitingAnswerBytesLimit = std::size_t{64} << 20;
// Answers up to this size (status line, headers and body) always go out and are not counted: a 503 in their
// place would hold as much, and they may report a change already made (a start, a modify), which a client
// told to try again would make twice. A connection holds one answer at a time, so these are bounded by the
// connections.
inline constexpr std::size_t kAlwaysSentAnswerBytes = 4096;

// Memory, whatever local clients do: besides the answers counted against kWaitingAnswerBytesLimit, a
// connection holds at most its read buffer (kHeaderLimit + kJsonBodyLimit), one request's head (at most
// kHeaderLimit bytes in kHeadFieldLimit fields, api/request_head.h) and body (kJsonBodyLimit, with its
// decoder while it is read), and one answer of up to kAlwaysSentAnswerBytes; the parsed head goes before the
// answer is written, and the read buffer of an idle connection shrinks back to one read. At
// kMaxConnections connections that is well under 512 MiB for the whole service (measured: bench/memory.sh).
//
// What a flood leaves behind is given back: once the open connections have fallen to a quarter of their
// peak since the last time (a peak of at least kGiveBackPeak), the heap's free pages are returned to the
// system (malloc_trim), so the resident size comes back near its rest.
inline constexpr std::size_t kGiveBackPeak = 64;

// One answer of the API. No content type means no Content-Type header at all.
struct ApiResponse {
  int status = 200;
  std::string body;
  std::optional<std::string> content_type;
};

// 200 with an empty body.
ApiResponse ok_response();
// 200 with a text body and no Content-Type (state words, the status block, log lines).
ApiResponse text_response(std::string body);
// 403 with an empty body: the route does not serve that name.
ApiResponse forbidden_response();
// The ErrorResponseBody answer: {"error":"<text>"} as application/json.
ApiResponse error_response(int status, const IoError& error);
ApiResponse error_response(int status, std::string_view text);
// GET /alive.
ApiResponse alive_response();

// A handler receives the extracted record and is resumed on the worker that serves its connection. An
// exception it lets out becomes 500 with the exception's text, but for the two below.
//
// While a handler runs, its connection is watched: once the client has closed it (its end of the
// connection, or the whole of it), the handler's coroutine gets terminal cancellation (Asio's cancellation
// slot). Nothing throws of its own accord; only a wait that honours it ends early, by RequestAbandoned. A
// handler that goes on is not interrupted, and its answer is written if the connection still takes it.
// Bytes of a next request that arrive meanwhile are kept for it, up to what the connection buffers; past
// that they are discarded, so that the client's leaving is still seen, and the connection closes after this
// answer. Once the client has gone, no further request of its connection starts, not even one it had sent
// already.
template <typename Body>
using Handler = std::function<boost::asio::awaitable<ApiResponse>(Body)>;

// Thrown by a handler, or by what it awaits, to answer `status` with ErrorResponseBody {what()} at once.
class RequestRefused : public std::runtime_error {
 public:
  RequestRefused(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Thrown by what a handler awaits when it gave up because its client went away (see above): the request
// ends without an answer, the connection closes, and the route is logged at info with what().
class RequestAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A handler left empty answers 404 like an unknown route.
struct ApiHandlers {
  Handler<StatusAPIResquestBody> status;
  Handler<StartAPIResquestBody> start;
  Handler<ModifyAPIResquestBody> modify;
  Handler<StartAPIResquestBody> stop;
  Handler<UninstallAPIResquestBody> uninstall;
  Handler<ReconfigureAPIRequestBody> reconfigure;
  Handler<ReinitAPIResquestBody> reinitialize;
  Handler<LogAPIRequestBody> logs;
  std::function<boost::asio::awaitable<ApiResponse>()> clean;
};

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port (see HttpServer::port)
  // Worker threads, each with its own event loop; 0: one per logical processor the process may run on.
  std::size_t threads = 0;
  // Whole time a request may take to arrive (head and body), counted from its first byte; bounds slow
  // senders.
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  // How long a connection may wait for the first byte of its next request (also its first one).
  std::chrono::milliseconds keep_alive_timeout{5000};
  // How long stop() waits for requests in flight.
  std::chrono::milliseconds stop_timeout{10000};
  // Connections of one worker from which it counts as busy: new connections go to the next worker, and
  // after each answer its other ready connections go first.
  std::size_t busy_connections = 16;
};

// Threads: a worker thread for each event loop, started by run(). None is ever detached: run() joins them
// when every request has ended in time; past the stop bound it returns without them, and the destructor
// joins them. So no worker outlives the server, its handlers or anything they refer to.
class HttpServer {
 public:
  explicit HttpServer(ApiHandlers handlers, ServerOptions options = {});
  // Stops, then waits for requests that outlived the stop bound to end (however long their handlers take).
  // Not while run() still runs, nor on one of its worker threads (from a handler, say). A program that must end before
  // that work does ends without destroying the server (std::_Exit, as orvik_bus does): nothing the workers
  // use is then freed, no static destructor runs under them, and they end with the process.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 at the configured port; connections wait in the backlog until run().
  Status bind();
  // The bound port (0 before bind).
  std::uint16_t port() const;

  // Serves until stop(); returns once every request in flight has ended, or when the stop bound has
  // passed (those requests then go on in the background until they end; see work_left_running and the
  // destructor).
  Status run();
  // Asks run() to end: no new connections, idle connections closed, requests in flight (also those that
  // wait inside their handler) get up to stop_timeout. Callable from any thread, more than once. True when
  // every request had ended in time.
  bool stop();
  // After run() has returned: requests outlived the stop bound and are still running.
  bool work_left_running() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orvik::api
