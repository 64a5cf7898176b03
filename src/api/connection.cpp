#include "api/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <vector>
#include <tuple>
#include <variant>

#include "api/acceptor.h"
#include "api/answers.h"
#include "api/body_decoder.h"
#include "api/request_head.h"
#include "logging/log.h"

namespace orvik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Parser = http::request_parser<http::buffer_body>;

// One accepted connection, served by one coroutine on its worker.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(State& st, Worker& w, tcp::socket s) : state(st), worker(w), socket(std::move(s)) {
    worker.connections.fetch_add(1, std::memory_order_relaxed);
    state.open_connections.fetch_add(1);
  }
  ~Connection() {
    worker.connections.fetch_sub(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(state.mu);
      state.connections.erase(entry);
      if (state.connections.empty()) state.cv.notify_all();
    }
    // The socket is closed by now (serve), so its descriptor is free for the next connection.
    connection_closed(state);
  }

  State& state;
  Worker& worker;
  tcp::socket socket;
  Deadline deadline{socket};
  beast::flat_buffer buffer{kHeaderLimit + kJsonBodyLimit};
  // Waiting for a request to begin (since `idle_since`): a stop closes it, and so does a new client at the
  // connection bound (`evicting`: asked to, see close_longest_idle). Read by other threads.
  std::atomic<bool> idle{false};
  std::atomic<CoarseClock::rep> idle_since{0};
  std::atomic<bool> evicting{false};
  std::list<std::weak_ptr<Connection>>::iterator entry;
  // The request whose handler runs and whose client is watched (0: none), and the cancellation its
  // handler's coroutine gets once that client has gone.
  std::uint64_t watched = 0;
  std::uint64_t handled = 0;
  asio::cancellation_signal client_gone;
  // The client has closed its end (or the whole) of the connection: no further request of it starts.
  bool gone = false;
  // Input arrived while the buffer was full and was discarded: what follows cannot be framed, so the
  // connection ends after the answer under way.
  bool input_dropped = false;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kReadPiece = 4096;

// A request head as it passes to the parser: its bytes and lines counted exactly (from the request line to
// the blank line that ends it), and a field line folded onto the next (obs-fold) noticed.
struct HeadBytes {
  std::size_t count = 0;
  std::size_t lines = 0;
  bool folded = false;
  bool line_start = false;  // the last byte taken ended a line

  void take(const char* p, std::size_t n) {
    count += n;
    for (std::size_t i = 0; i < n; ++i) {
      // A line that begins with a blank continues the line before it.
      if (line_start && (p[i] == ' ' || p[i] == '\t')) folded = true;
      line_start = p[i] == '\n';
      lines += line_start ? 1 : 0;
    }
  }
  // The request line and the blank line are no fields.
  std::size_t fields() const { return lines < 2 ? 0 : lines - 2; }
};

// What one exchange leaves for the connection.
struct Outcome {
  std::optional<ApiResponse> answer;
  const Route* fixed = nullptr;  // or the route whose fixed answer goes out; neither: no answer at all
  bool close = false;
  bool unread_input = false;  // bytes of this request stay unread: drain before closing
};

Outcome answered(ApiResponse answer, const Parser& parser) {
  // A body nobody reads leaves the connection unable to carry another request.
  const bool unread = !parser.is_done();
  return Outcome{std::move(answer), nullptr, unread, unread};
}

// Whatever follows a request refused for its framing cannot be told apart from its body.
Outcome refused_framing(int status) { return Outcome{bare(status), nullptr, true, true}; }

// Parses what has arrived; the whole head usually has, so the request needs no further wait.
ErrorCode parse_arrived(Connection& c, Parser& parser, HeadBytes& head) {
  ErrorCode ec;
  while (c.buffer.size() > 0 && !parser.is_header_done()) {
    const std::size_t n = parser.put(c.buffer.data(), ec);
    head.take(static_cast<const char*>(c.buffer.data().data()), n);
    c.buffer.consume(n);
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
  }
  return ec;
}

// The request's head, from what has arrived and what follows. A head of more than kHeaderLimit bytes or
// kHeadFieldLimit fields (header_limit) or with a folded line (bad_field) is an error like one that does not
// parse; the client closing mid-way is partial_message.
asio::awaitable<ErrorCode> read_head(Connection& c, Parser& parser) {
  HeadBytes head;
  for (;;) {
    ErrorCode ec = parse_arrived(c, parser, head);
    if (!ec && head.folded) ec = http::error::bad_field;
    if (ec) co_return ec;
    if (parser.is_header_done())
      co_return head.count > kHeaderLimit || head.fields() > kHeadFieldLimit ? http::error::header_limit : ErrorCode();
    // What is buffered belongs to the head that has not ended.
    if (head.count + c.buffer.size() > kHeaderLimit) co_return http::error::header_limit;
    auto [read_ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadPiece), kTuple);
    c.buffer.commit(n);
    if (read_ec == asio::error::eof) co_return http::error::partial_message;
    if (read_ec) co_return read_ec;
  }
}

// Everything decided by the head alone: an answer, or the route whose body and handler decide it.
std::variant<Outcome, const Route*> check_head(const State& st, const Parser& parser) {
  using K = PayloadError::Kind;
  const Request& req = parser.get();
  if (const int refusal = head_refusal(req))
    return refusal == 403 ? answered(forbidden_response(), parser) : refused_framing(refusal);

  const Route* route = st.routes.find(req.method(), target_path(as_view(req.target())));
  if (!route) return answered(bare(404), parser);
  if (route->fixed) {
    const bool unread = !parser.is_done();
    return Outcome{std::nullopt, route, unread, unread};
  }
  if (route->body == BodyUse::Json) {
    if (!is_json_media_type(value_of(req, http::field::content_type)))
      return answered(refuse(PayloadError{K::ContentType}), parser);
    if (auto length = parser.content_length(); length && *length > kJsonBodyLimit)
      return answered(refuse(PayloadError{K::OverflowKnownLength, *length}), parser);
  }
  return route;
}

// Steps 3 of reading a JSON body: decoded, bounded, within the request's deadline (armed by the caller).
asio::awaitable<std::variant<std::string, PayloadError>> read_body(Connection& c, Parser& parser) {
  using K = PayloadError::Kind;
  // Without a body there is nothing to decode.
  if (parser.is_done()) co_return std::string();
  auto decoder = decoder_for(value_of(parser.get(), http::field::content_encoding), kJsonBodyLimit);
  std::string body;
  std::array<char, 4096> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read(c.socket, c.buffer, parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      auto r = decoder->feed(piece.data(), got, body);
      if (r == BodyDecoder::Result::Overflow) co_return PayloadError{K::Overflow};
      if (r == BodyDecoder::Result::Corrupt) co_return PayloadError{K::EncodingCorrupted};
    }
    if (ec) co_return PayloadError{c.deadline.expired() ? K::TimedOut : K::Incomplete};
  }
  if (decoder->finish() != BodyDecoder::Result::Ok) co_return PayloadError{K::EncodingCorrupted};
  co_return body;
}

// Whether the client has closed its end of the connection (or the connection failed), also behind input
// that has not been read yet. Does not wait.
bool client_left(Connection& c) {
  if (c.gone) return true;
  pollfd p{c.socket.native_handle(), POLLRDHUP, 0};
  c.gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return c.gone;
}

// Takes what has arrived without waiting: into the buffer while it has room (the next request is read
// from there), discarded past that. False once the stream has ended or failed: the client has gone.
bool take_arrived(Connection& c) {
  std::array<char, kReadPiece> sink;
  for (;;) {
    ErrorCode ec;
    const std::size_t room = c.buffer.max_size() - c.buffer.size();
    const std::size_t n = room > 0 ? c.socket.read_some(c.buffer.prepare(std::min(room, kReadPiece)), ec)
                                   : c.socket.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block) return true;
    if (ec || n == 0) return false;
    if (room > 0) {
      c.buffer.commit(n);
    } else {
      c.input_dropped = true;
    }
  }
}

// Watches the client of a request whose handler runs (see Handler in the header): whatever has arrived is
// taken first, then each arrival as it comes, so the end of the stream is seen however much came before it.
void watch_client(std::shared_ptr<Connection> c, std::uint64_t request);

void look_at_client(std::shared_ptr<Connection> c, std::uint64_t request) {
  if (c->watched != request) return;
  if (take_arrived(*c)) return watch_client(std::move(c), request);
  c->gone = true;
  c->watched = 0;
  c->client_gone.emit(asio::cancellation_type::terminal);
}

void watch_client(std::shared_ptr<Connection> c, std::uint64_t request) {
  Connection& conn = *c;
  conn.socket.async_wait(tcp::socket::wait_read, [c = std::move(c), request](ErrorCode ec) mutable {
    if (!ec) look_at_client(std::move(c), request);
  });
}

// Cancellation only asks: the waits that honour it end the request, nothing else throws because of it.
asio::awaitable<ApiResponse> run_handler(const Route& route, std::string text) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await route.call(std::move(text));
}

// A routed request: its body where the route reads one, then its handler.
asio::awaitable<Outcome> run_route(Connection& c, Parser& parser, const Route& route) {
  std::string text;
  if (route.body == BodyUse::Json) {
    if (!parser.is_done() && beast::iequals(value_of(parser.get(), http::field::expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(kContinue), kTuple);
      if (ec) co_return Outcome{};
    }
    auto read = co_await read_body(c, parser);
    // The rest of a refused body stays unread.
    if (auto* err = std::get_if<PayloadError>(&read)) co_return Outcome{refuse(*err), nullptr, true, true};
    text = std::move(std::get<std::string>(read));
  }
  c.deadline.disarm();  // the request has arrived; the handler takes what it takes

  const std::uint64_t request = ++c.handled;
  c.watched = request;
  // What arrived before the watch began is looked at once the handler has started; later arrivals wake it.
  auto first_look = [c = c.shared_from_this(), request]() mutable { look_at_client(std::move(c), request); };
  asio::post(c.socket.get_executor(), std::move(first_look));
  ApiResponse answer;
  try {
    // A coroutine of its own, so that its cancellation ends with the request. Named first: temporaries
    // inside a co_await expression are not safe with g++ 12.
    auto handler = run_handler(route, std::move(text));
    auto token = asio::bind_cancellation_slot(c.client_gone.slot(), asio::use_awaitable);
    answer = co_await asio::co_spawn(c.socket.get_executor(), std::move(handler), token);
  } catch (const RequestAbandoned& e) {
    log::info(kApiLogTarget, "{} {} dropped: {}", as_view(parser.get().method_string()), route.path, e.what());
    c.watched = 0;
    co_return Outcome{};
  } catch (const RequestRefused& e) {
    answer = error_response(e.status(), e.what());
  } catch (const std::exception& e) {
    log::error(kApiLogTarget, "handler failed: {}", e.what());
    answer = error_response(500, e.what());
  }
  c.watched = 0;
  ErrorCode ignored;
  c.socket.cancel(ignored);  // ends the watch
  co_return answered(std::move(answer), parser);
}

// Closing with unread input makes the kernel send a reset that can destroy the answer before the client
// reads it: finish sending, then drain briefly before closing.
asio::awaitable<void> lingering_close(Connection& c) {
  ErrorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.deadline.arm(kLingerTime);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  c.deadline.disarm();
  c.socket.close(ignored);
}

// What an answer has still to send: its head, then its body, each where it is held (never copied together).
struct Unsent {
  std::string_view head;
  std::string_view body;

  bool empty() const { return head.empty() && body.empty(); }
  std::array<asio::const_buffer, 2> buffers() const { return {asio::buffer(head), asio::buffer(body)}; }
  void sent(std::size_t n) {
    const std::size_t of_head = std::min(n, head.size());
    head.remove_prefix(of_head);
    body.remove_prefix(n - of_head);
  }
};

// What an answer's first write left unsent; the rest goes out as the peer reads.
asio::awaitable<bool> write_rest(Connection& c, Unsent rest) {
  c.deadline.arm(c.state.options.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, rest.buffers(), kTuple);
  c.deadline.disarm();
  co_return !ec;
}

// Writes what the socket takes at once (usually the whole answer); false when the connection failed.
bool write_now(Connection& c, Unsent& bytes) {
  ErrorCode ec;
  const std::size_t n = c.socket.write_some(bytes.buffers(), ec);
  if (ec) return ec == asio::error::would_block;
  bytes.sent(n);
  return true;
}

// A share of kWaitingAnswerBytesLimit, held while an answer is being written.
class AnswerShare {
 public:
  explicit AnswerShare(State& st) : st_(st) {}
  ~AnswerShare() { st_.answer_bytes.fetch_sub(bytes_); }
  AnswerShare(const AnswerShare&) = delete;
  AnswerShare& operator=(const AnswerShare&) = delete;

  // False, and nothing taken, when `n` more bytes would pass the limit.
  bool take(std::size_t n) {
    if (st_.answer_bytes.fetch_add(n) + n > kWaitingAnswerBytesLimit) {
      st_.answer_bytes.fetch_sub(n);
      return false;
    }
    bytes_ += n;
    return true;
  }

 private:
  State& st_;
  std::size_t bytes_ = 0;
};

// The requests of one connection, one after the other. The common path (the head in the first bytes read,
// an answer the socket takes at once) suspends only to wait for the next request.
asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
  State& st = c->state;
  SweepEntry swept(c->worker.deadlines, c->deadline);
  ErrorCode ignored;
  c->socket.non_blocking(true, ignored);
  bool unread_input = false;
  for (std::size_t served = 0;; ++served) {
    // A client that has gone gets no further request started, not even one it sent before it left.
    if (served > 0 && c->buffer.size() > 0 && client_left(*c)) break;
    // The first bytes of the next request, unless they are here already.
    if (c->buffer.size() == 0) {
      if (st.stopping) break;
      // What a long head made the buffer grow to is not held while the connection waits.
      if (c->buffer.capacity() > kReadPiece) c->buffer.shrink_to_fit();
      c->idle_since.store(CoarseClock::now().time_since_epoch().count(), std::memory_order_relaxed);
      c->idle.store(true);
      connection_idle(st);
      c->deadline.arm(st.options.keep_alive_timeout);
      // On a busy worker, after an answer the others that are ready go first: by then the client's next
      // request has usually arrived, and is read at once, without a failed read, a trip through epoll or
      // another suspension. With few connections the worker would only come back sooner to the same failed
      // read.
      ErrorCode ec = asio::error::would_block;
      std::size_t n = 0;
      if (served > 0 && c->worker.deadlines.size() >= st.options.busy_connections) {
        co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
        // A stop or a new client at the bound may have asked it to close meanwhile.
        if (st.stopping || c->deadline.expired() || c->evicting.load()) break;
        n = c->socket.read_some(c->buffer.prepare(kReadPiece), ec);
      }
      if (ec == asio::error::would_block)
        std::tie(ec, n) = co_await c->socket.async_read_some(c->buffer.prepare(kReadPiece), kTuple);
      c->buffer.commit(n);
      c->deadline.disarm();
      c->idle.store(false);
      if (ec || n == 0) break;
      // Asked to make room while its request was arriving: another idle connection has to.
      if (c->evicting.exchange(false)) wake_acceptor(st);
    }

    c->deadline.arm(st.options.read_timeout);
    // Released before the answer is written: a client that does not read it keeps only the answer.
    std::optional<Parser> parsing(std::in_place);
    Parser& parser = *parsing;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    ErrorCode ec = co_await read_head(*c, parser);
    Outcome out;
    if (!ec) {
      auto checked = check_head(st, parser);
      if (auto* decided = std::get_if<Outcome>(&checked)) {
        out = std::move(*decided);
      } else {
        out = co_await run_route(*c, parser, *std::get<const Route*>(checked));
      }
    } else if (!c->deadline.expired() && ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != asio::error::operation_aborted && ec.category() != asio::error::get_system_category()) {
      // A head that does not parse: refused, and nothing after it can be framed.
      out = refused_framing(400);
    }
    c->deadline.disarm();
    // Slow, cut short or gone: the connection ends without an answer.
    if (!out.answer && !out.fixed) break;
    // HTTP/1.0 connections carry one request; one whose input was dropped or whose client left, no more.
    out.close = out.close || st.stopping || served + 1 >= kMaxRequestsPerConnection || !parser.keep_alive() ||
                parser.get().version() == 10 || c->gone || c->input_dropped;
    out.unread_input = out.unread_input || c->input_dropped;
    parsing.reset();

    AnswerShare share(st);
    std::string head;
    Unsent bytes;
    if (out.fixed) {
      bytes.head = out.fixed->fixed_wire[out.close ? 1 : 0];
    } else {
      head = wire_head(*out.answer, out.close, st.keep_alive);
      const std::size_t size = head.size() + out.answer->body.size();
      if (size > kAlwaysSentAnswerBytes && !share.take(size)) {
        // Its body goes at once; the refusal is small enough to go out beside the answers already held.
        out.answer = error_response(503, "too many answers waiting to be sent; try again later");
        head = wire_head(*out.answer, out.close, st.keep_alive);
      }
      bytes = Unsent{head, out.answer->body};
    }
    if (!write_now(*c, bytes)) break;
    if (!bytes.empty() && !co_await write_rest(*c, bytes)) break;
    if (out.close) {
      unread_input = out.unread_input;
      break;
    }
  }
  if (unread_input) co_await lingering_close(*c);
  c->socket.close(ignored);
}

}  // namespace

void start_connection(State& st, Worker& worker, tcp::socket socket) {
  auto c = std::make_shared<Connection>(st, worker, std::move(socket));
  {
    std::lock_guard<std::mutex> lock(st.mu);
    c->entry = st.connections.insert(st.connections.end(), c);
  }
  asio::co_spawn(worker.ctx, serve(std::move(c)), asio::detached);
}

void close_when_idle(std::shared_ptr<Connection> c) {
  auto& socket = c->socket;
  asio::post(socket.get_executor(), [c = std::move(c)] {
    ErrorCode ignored;
    if (c->idle) c->socket.cancel(ignored);
  });
}

bool close_longest_idle(State& st) {
  std::shared_ptr<Connection> chosen;
  // Every connection looked at is let go outside the lock: the last reference to one may go, and its
  // destructor takes the lock.
  std::vector<std::shared_ptr<Connection>> seen;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    seen.reserve(st.connections.size());
    CoarseClock::rep longest = std::numeric_limits<CoarseClock::rep>::max();
    for (auto& weak : st.connections) {
      auto c = weak.lock();
      if (!c) continue;
      const CoarseClock::rep since = c->idle_since.load(std::memory_order_relaxed);
      if (c->idle.load() && !c->evicting.load() && since < longest) {
        longest = since;
        chosen = c;
      }
      seen.push_back(std::move(c));
    }
  }
  if (!chosen) return false;
  chosen->evicting.store(true);
  auto& socket = chosen->socket;
  asio::post(socket.get_executor(), [c = std::move(chosen)] {
    ErrorCode ignored;
    if (c->idle) {
      c->socket.cancel(ignored);  // its wait ends, and with it the connection
    } else if (c->evicting.exchange(false)) {
      wake_acceptor(c->state);  // a request came first: another one has to make room
    }
  });
  return true;
}

}  // namespace orvik::api
