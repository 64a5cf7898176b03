#include "api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "api/body_decoder.h"
#include "common/text.h"
#include "logging/log.h"

namespace orvik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

ApiResponse ok_response() { return ApiResponse{200, {}, std::nullopt}; }

ApiResponse text_response(std::string body) { return ApiResponse{200, std::move(body), std::nullopt}; }

ApiResponse forbidden_response() { return ApiResponse{403, {}, std::nullopt}; }

ApiResponse error_response(int status, const IoError& error) { return error_response(status, error.text()); }

ApiResponse error_response(int status, std::string_view text) {
  return ApiResponse{status, error_response_body(text), std::string("application/json")};
}

ApiResponse alive_response() {
  return ApiResponse{200, "Orvik Technologies", std::string("text/plain; charset=utf-8")};
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestsPerConnection = 100;
constexpr const char* kKeepAlive = "timeout=5, max=100";
// A request head larger than this is refused; it bounds what one connection buffers before its body.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kTargetLimit = 8192;
constexpr std::size_t kHeaderLineLimit = 8192;
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
// After an accept failure that is about resources (descriptors, memory), the next attempt waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

using Request = http::request<http::buffer_body>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view value_of(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view() : trim(std::string_view(it->value().data(), it->value().size()));
}

std::vector<std::string_view> values_of(const Request& req, http::field f) {
  std::vector<std::string_view> out;
  auto range = req.equal_range(f);
  for (auto it = range.first; it != range.second; ++it)
    out.push_back(trim(std::string_view(it->value().data(), it->value().size())));
  return out;
}

// --- request checks ------------------------------------------------------------------------------------

// "localhost" or "127.0.0.1", with an optional port in 1-65535.
bool local_authority(std::string_view v) {
  std::string_view host = v;
  if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
    auto port = v.substr(colon + 1);
    if (!all_digits(port) || port.size() > 5 || !text::port_in_range(std::stoi(std::string(port)))) return false;
    host = v.substr(0, colon);
  }
  auto h = lower(host);
  return h == "localhost" || h == "127.0.0.1";
}

// A browser that opens a page anywhere still connects to 127.0.0.1: only local names pass.
bool host_allowed(const Request& req) {
  auto hosts = values_of(req, http::field::host);
  if (hosts.empty()) return req.version() == 10;
  return hosts.size() == 1 && local_authority(hosts.front());
}

bool origin_allowed(const Request& req) {
  for (auto origin : values_of(req, http::field::origin)) {
    auto v = lower(origin);
    std::string_view rest = v;
    if (rest.rfind("http://", 0) == 0) {
      rest.remove_prefix(7);
    } else if (rest.rfind("https://", 0) == 0) {
      rest.remove_prefix(8);
    } else {
      return false;
    }
    if (!local_authority(rest)) return false;
  }
  return true;
}

// Every Content-Length is one unsigned decimal number (the parser has made sure that they agree).
bool content_length_plain(const Request& req) {
  for (auto v : values_of(req, http::field::content_length))
    if (!all_digits(v)) return false;
  return true;
}

// Plain chunked is the only transfer coding: with any other, the end of the body is unknown.
bool transfer_coding_plain(const Request& req) {
  auto codings = values_of(req, http::field::transfer_encoding);
  return codings.empty() || (codings.size() == 1 && lower(codings.front()) == "chunked");
}

// The methods HTTP knows; anything else is not a request.
bool known_method(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods{"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

bool fields_short(const Request& req) {
  for (const auto& f : req)
    if (f.name_string().size() + f.value().size() + 4 > kHeaderLineLimit) return false;
  return true;
}

bool tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A media type whose subtype is json or ends in the +json suffix; parameters are allowed.
bool is_json_media_type(std::string_view v) {
  v = trim(v);
  size_t i = 0;
  auto token = [&]() {
    size_t start = i;
    while (i < v.size() && tchar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  if (token().empty()) return false;
  if (i >= v.size() || v[i] != '/') return false;
  ++i;
  auto subtype = lower(token());
  if (subtype.empty()) return false;
  auto skip_ws = [&]() {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  skip_ws();
  while (i < v.size()) {
    if (v[i] != ';') return false;
    ++i;
    skip_ws();
    if (i == v.size()) break;
    if (token().empty()) return false;
    if (i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\') ++i;
        ++i;
      }
      if (i >= v.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
    skip_ws();
  }
  if (subtype == "json") return true;
  auto plus = subtype.find('+');
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: without query or fragment, %XX sequences decoded.
std::string target_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi = -1, lo = -1;
    if (target[i] == '%' && i + 2 < target.size() && (hi = hex_digit(target[i + 1])) >= 0 &&
        (lo = hex_digit(target[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

// --- the payload fault of a refused body ---------------------------------------------------------------
struct PayloadError {
  enum class Kind { ContentType, OverflowKnownLength, Overflow, Incomplete, EncodingCorrupted, TimedOut, Deserialize };
  Kind kind;
  std::uint64_t length = 0;
  JsonError json;

  explicit PayloadError(Kind k, std::uint64_t declared = 0, JsonError e = {})
      : kind(k), length(declared), json(std::move(e)) {}

  std::string text() const {
    switch (kind) {
      case Kind::ContentType: return "Content type error";
      case Kind::OverflowKnownLength:
        return "JSON payload (" + std::to_string(length) + " bytes) is larger than allowed (limit: " +
               std::to_string(kJsonBodyLimit) + " bytes).";
      case Kind::Overflow: return "JSON payload has exceeded limit (" + std::to_string(kJsonBodyLimit) + " bytes).";
      case Kind::Incomplete:
        return "Error that occur during reading payload: A payload reached EOF, but is not complete.";
      case Kind::EncodingCorrupted: return "Error that occur during reading payload: Can not decode content-encoding.";
      case Kind::TimedOut: return "Error that occur during reading payload: timed out";
      case Kind::Deserialize: return "Json deserialize error: " + json.text();
    }
    return {};
  }

  std::string debug() const {
    switch (kind) {
      case Kind::ContentType: return "ContentType";
      case Kind::OverflowKnownLength:
        return "OverflowKnownLength { length: " + std::to_string(length) + ", limit: " + std::to_string(kJsonBodyLimit) +
               " }";
      case Kind::Overflow: return "Overflow { limit: " + std::to_string(kJsonBodyLimit) + " }";
      case Kind::Incomplete: return "Payload(Incomplete)";
      case Kind::EncodingCorrupted: return "Payload(EncodingCorrupted)";
      case Kind::TimedOut: return "Payload(TimedOut)";
      case Kind::Deserialize: return "Deserialize(" + json.debug() + ")";
    }
    return {};
  }
};

ApiResponse refuse(const PayloadError& err) {
  log::info(kApiLogTarget, "{}", err.debug());
  return error_response(409, err.text());
}

ApiResponse bare(int status) { return ApiResponse{status, {}, std::nullopt}; }

// --- routes --------------------------------------------------------------------------------------------

// What a route does with a body: reads and parses it, or leaves it unread (the connection then ends with
// the answer).
enum class BodyUse { Json, Unread };

struct Route {
  http::verb method;
  std::string_view path;
  BodyUse body;
  // Receives the body text of a Json route.
  std::function<asio::awaitable<ApiResponse>(std::string)> call;
};

template <typename T>
asio::awaitable<ApiResponse> parse_and_call(const Handler<T>& handler, std::string text) {
  auto parsed = parse_json_body<T>(text);
  if (!parsed.ok()) co_return refuse(PayloadError{PayloadError::Kind::Deserialize, 0, parsed.error});
  co_return co_await handler(std::move(*parsed.value));
}

template <typename T>
Route json_route(std::string_view path, Handler<T> handler) {
  Route r{http::verb::post, path, BodyUse::Json, {}};
  if (handler)
    r.call = [handler = std::move(handler)](std::string text) { return parse_and_call<T>(handler, std::move(text)); };
  return r;
}

asio::awaitable<ApiResponse> alive(std::string) { co_return alive_response(); }

std::vector<Route> route_table(ApiHandlers h) {
  std::vector<Route> routes{
      json_route("/status", std::move(h.status)),
      json_route("/start", std::move(h.start)),
      json_route("/modify", std::move(h.modify)),
      json_route("/stop", std::move(h.stop)),
      json_route("/uninstall", std::move(h.uninstall)),
      json_route("/reconfigure", std::move(h.reconfigure)),
      json_route("/reinitialize", std::move(h.reinitialize)),
      json_route("/logs", std::move(h.logs)),
      Route{http::verb::post, "/clean", BodyUse::Unread, {}},
      Route{http::verb::get, "/alive", BodyUse::Unread, &alive},
  };
  // Any body of /clean is ignored.
  if (h.clean) routes[8].call = [clean = std::move(h.clean)](std::string) { return clean(); };
  return routes;
}

}  // namespace

// --- the server --------------------------------------------------------------------------------------------

namespace {

struct Connection;

// One worker: a thread with an event loop of its own.
struct Worker {
  asio::io_context ctx{1};
  // Keeps the loop running while it has nothing to do, until the server stops.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{std::in_place, ctx.get_executor()};
  std::thread thread;
};

}  // namespace

struct HttpServer::State {
  ServerOptions options;
  std::vector<Route> routes;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> next_worker{0};

  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  std::uint16_t port = 0;
  enum class Run { NotStarted, Running, Done } run = Run::NotStarted;
  bool stop_requested = false;
  Clock::time_point stop_deadline{};
  std::size_t threads_running = 0;
  bool left_running = false;
  std::list<std::weak_ptr<Connection>> connections;

  // The loops go before the objects that live on them.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;

  State(ApiHandlers h, ServerOptions o) : options(o), routes(route_table(std::move(h))) {
    std::size_t n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t k = 0; k < n; ++k) workers.push_back(std::make_unique<Worker>());
  }

  const Route* find_route(http::verb method, std::string_view path) const {
    for (const Route& r : routes)
      if (r.method == method && r.path == path) return r.call ? &r : nullptr;
    return nullptr;
  }

  asio::io_context& acceptor_context() { return workers.front()->ctx; }

  void close_acceptor() {
    ErrorCode ignored;
    if (acceptor) acceptor->close(ignored);
    if (accept_pause) accept_pause->cancel();
  }
};

namespace {

using State = HttpServer::State;

// One accepted connection, served by one coroutine on its worker.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(State& st, tcp::socket s) : state(st), socket(std::move(s)), timer(socket.get_executor()) {}
  ~Connection() {
    std::lock_guard<std::mutex> lock(state.mu);
    state.connections.erase(entry);
    if (state.connections.empty()) state.cv.notify_all();
  }

  // The socket's operations are cancelled at `when` (see expired) until disarm().
  void arm(Clock::time_point when) {
    expired = false;
    const std::uint64_t armed = ++generation;
    timer.expires_at(when);
    timer.async_wait([self = shared_from_this(), armed](ErrorCode ec) {
      if (ec || self->generation != armed) return;
      self->expired = true;
      ErrorCode ignored;
      self->socket.cancel(ignored);
    });
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }

  State& state;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer{kHeaderLimit + kJsonBodyLimit};
  std::uint64_t generation = 0;
  bool expired = false;
  bool idle = false;  // waiting for a request to begin: a stop closes it
  std::list<std::weak_ptr<Connection>>::iterator entry;
};

// What one exchange leaves for the connection.
struct Outcome {
  std::optional<ApiResponse> answer;  // none: the connection ends without one
  bool close = false;
  bool unread_input = false;  // bytes of this request stay unread: drain before closing
};

// Waits for the first byte of the next request; false when the peer left, waited too long or the server
// is stopping.
asio::awaitable<bool> wait_for_request(Connection& c) {
  if (c.buffer.size() > 0) co_return true;
  if (c.state.stopping) co_return false;
  c.idle = true;
  c.arm(Clock::now() + c.state.options.keep_alive_timeout);
  auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kTuple);
  c.disarm();
  c.idle = false;
  co_return !ec;
}

// Steps 3 of reading a JSON body: decoded, bounded, within the request's deadline (armed by the caller).
asio::awaitable<std::variant<std::string, PayloadError>> read_body(Connection& c,
                                                                   http::request_parser<http::buffer_body>& parser) {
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
    if (ec) co_return PayloadError{c.expired ? K::TimedOut : K::Incomplete};
  }
  if (decoder->finish() != BodyDecoder::Result::Ok) co_return PayloadError{K::EncodingCorrupted};
  co_return body;
}

// The answer to a request whose head has been read; reads the body where the route wants it.
asio::awaitable<Outcome> answer_request(Connection& c, http::request_parser<http::buffer_body>& parser) {
  using K = PayloadError::Kind;
  const Request& req = parser.get();
  Outcome out;
  // A body nobody reads leaves the connection unable to carry another request.
  auto finish = [&](ApiResponse answer) {
    if (!parser.is_done()) out.close = out.unread_input = true;
    out.answer = std::move(answer);
    return std::move(out);
  };

  // Whatever follows a request refused for its framing cannot be told apart from its body.
  auto refuse_framing = [&](int status) {
    out.close = out.unread_input = true;
    out.answer = bare(status);
    return std::move(out);
  };
  if (!known_method(req.method_string()) || (req.version() != 10 && req.version() != 11) || !fields_short(req))
    co_return refuse_framing(400);
  if (req.target().size() > kTargetLimit) co_return refuse_framing(414);
  if (!host_allowed(req) || !origin_allowed(req)) co_return finish(forbidden_response());
  if (!content_length_plain(req)) co_return refuse_framing(400);
  if (!transfer_coding_plain(req)) co_return refuse_framing(501);

  const Route* route = c.state.find_route(req.method(), target_path(req.target()));
  if (!route) co_return finish(bare(404));

  std::string text;
  if (route->body == BodyUse::Json) {
    if (!is_json_media_type(value_of(req, http::field::content_type)))
      co_return finish(refuse(PayloadError{K::ContentType}));
    if (auto length = parser.content_length(); length && *length > kJsonBodyLimit)
      co_return finish(refuse(PayloadError{K::OverflowKnownLength, *length}));
    if (!parser.is_done() && lower(value_of(req, http::field::expect)) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(kContinue), kTuple);
      if (ec) co_return out;
    }
    auto read = co_await read_body(c, parser);
    if (auto* err = std::get_if<PayloadError>(&read)) {
      // The rest of the body stays unread.
      out.close = out.unread_input = true;
      out.answer = refuse(*err);
      co_return out;
    }
    text = std::move(std::get<std::string>(read));
  }
  c.disarm();  // the request has arrived; the handler takes what it takes

  try {
    co_return finish(co_await route->call(std::move(text)));
  } catch (const std::exception& e) {
    log::error(kApiLogTarget, "handler failed: {}", e.what());
    out.answer = error_response(500, e.what());
  }
  co_return finish(std::move(*out.answer));
}

// Closing with unread input makes the kernel send a reset that can destroy the answer before the client
// reads it: finish sending, then drain briefly before closing.
asio::awaitable<void> lingering_close(Connection& c) {
  ErrorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.arm(Clock::now() + kLingerTime);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  c.disarm();
  c.socket.close(ignored);
}

asio::awaitable<bool> write_answer(Connection& c, ApiResponse answer, bool close) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  if (close) res.set(http::field::connection, "close");
  res.set(http::field::content_length, std::to_string(answer.body.size()));
  if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
  if (!close) res.set(http::field::keep_alive, kKeepAlive);
  res.body() = std::move(answer.body);
  c.arm(Clock::now() + c.state.options.write_timeout);
  auto [ec, n] = co_await http::async_write(c.socket, res, kTuple);
  c.disarm();
  co_return !ec;
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
  State& st = c->state;
  bool unread_input = false;
  for (std::size_t served = 0;; ++served) {
    if (!co_await wait_for_request(*c)) break;

    c->arm(Clock::now() + st.options.read_timeout);
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(c->socket, c->buffer, parser, kTuple);
    Outcome out;
    if (!ec) {
      out = co_await answer_request(*c, parser);
    } else if (!c->expired && ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != asio::error::operation_aborted && ec.category() != asio::error::get_system_category()) {
      // A head that does not parse: refused, and nothing after it can be framed.
      out = Outcome{bare(400), true, true};
    } else {
      // Slow, cut short or gone: the connection ends without an answer.
      out.close = true;
    }
    c->disarm();
    if (!out.answer) {
      unread_input = false;
      break;
    }
    // HTTP/1.0 connections carry one request.
    out.close = out.close || st.stopping || served + 1 >= kMaxRequestsPerConnection || !parser.keep_alive() ||
                parser.get().version() == 10;
    if (!co_await write_answer(*c, std::move(*out.answer), out.close)) break;
    if (out.close) {
      unread_input = out.unread_input;
      break;
    }
  }
  if (unread_input) co_await lingering_close(*c);
  ErrorCode ignored;
  c->socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  bool failing = false;
  for (;;) {
    auto& worker = *st->workers[st->next_worker++ % st->workers.size()];
    auto [ec, socket] = co_await st->acceptor->async_accept(worker.ctx, kTuple);
    if (st->stopping || ec == asio::error::operation_aborted || !st->acceptor->is_open()) break;
    if (!ec) {
      if (failing) log::info(kApiLogTarget, "the control API accepts connections again");
      failing = false;
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(*st, std::move(socket));
      {
        std::lock_guard<std::mutex> lock(st->mu);
        c->entry = st->connections.insert(st->connections.end(), c);
      }
      asio::co_spawn(worker.ctx, serve(std::move(c)), asio::detached);
      continue;
    }
    // A connection that went away before it was taken, or a signal: take the next one.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again)
      continue;
    // Out of descriptors or memory: said once, then tried again shortly, while the connections that are
    // open go on being served and free what they hold.
    if (!failing) log::error(kApiLogTarget, "the control API cannot accept a connection: {}", ec.message());
    failing = true;
    st->accept_pause->expires_after(kAcceptPause);
    co_await st->accept_pause->async_wait(kTuple);
  }
}

}  // namespace

HttpServer::HttpServer(ApiHandlers handlers, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handlers), options)) {}

HttpServer::~HttpServer() {
  stop();
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->run == State::Run::NotStarted) state_->close_acceptor();
}

Status HttpServer::bind() {
  auto& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.bound) return io_error(IoErrorKind::AlreadyExists, "the control API is already bound");
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), st.options.port);
  tcp::acceptor acceptor(st.acceptor_context());
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  // Plain address reuse only: SO_REUSEPORT would let a second server share the port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec.category() == asio::error::get_system_category()) return IoError::from_errno(ec.value());
    return io_error(IoErrorKind::Other, "cannot bind 127.0.0.1:" + std::to_string(st.options.port) + ": " +
                                            ec.message());
  }
  // Programs the service starts must not inherit the listener.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  st.port = acceptor.local_endpoint(ec).port();
  st.acceptor.emplace(std::move(acceptor));
  st.accept_pause.emplace(st.acceptor_context());
  st.bound = true;
  return Ok();
}

std::uint16_t HttpServer::port() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->port;
}

Status HttpServer::run() {
  auto st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->bound) return io_error(IoErrorKind::NotConnected, "the control API is not bound");
    if (st->run != State::Run::NotStarted) return io_error(IoErrorKind::AlreadyExists, "the control API runs already");
    if (st->stop_requested) {
      st->run = State::Run::Done;
      st->close_acceptor();
      st->cv.notify_all();
      return Ok();
    }
    st->run = State::Run::Running;
    st->threads_running = st->workers.size();
    asio::co_spawn(st->acceptor_context(), accept_loop(st), asio::detached);
    for (auto& w : st->workers) {
      Worker* worker = w.get();
      // Each thread keeps the state alive: past the stop bound it may outlive this call.
      worker->thread = std::thread([st, worker] {
        worker->ctx.run();
        std::lock_guard<std::mutex> lock(st->mu);
        if (--st->threads_running == 0) st->cv.notify_all();
      });
    }
  }
  std::unique_lock<std::mutex> lock(st->mu);
  for (;;) {
    if (st->threads_running == 0) break;
    if (st->stop_requested && Clock::now() >= st->stop_deadline) break;
    if (st->stop_requested) {
      st->cv.wait_until(lock, st->stop_deadline);
    } else {
      st->cv.wait(lock);
    }
  }
  const bool finished = st->threads_running == 0;
  st->left_running = !finished;
  st->run = State::Run::Done;
  st->cv.notify_all();
  lock.unlock();
  for (auto& w : st->workers) {
    if (finished) {
      w->thread.join();
    } else {
      w->thread.detach();
    }
  }
  if (!finished) log::warn(kApiLogTarget, "control API stopped with requests still running");
  return Ok();
}

bool HttpServer::stop() {
  auto st = state_;
  // Connections are told outside the lock: the last reference to one may go here, and its destructor
  // takes the lock.
  std::vector<std::shared_ptr<Connection>> open;
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->stop_requested) {
    st->stop_requested = true;
    st->stop_deadline = Clock::now() + st->options.stop_timeout;
    st->stopping = true;
    if (st->run == State::Run::Running) {
      asio::post(st->acceptor_context(), [st] { st->close_acceptor(); });
      for (auto& weak : st->connections)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    // The loops end once the work they have is done.
    for (auto& w : st->workers) w->keep.reset();
    st->cv.notify_all();
  }
  if (st->run == State::Run::NotStarted) return true;
  lock.unlock();
  for (auto& c : open) {
    // Idle ones close; the others finish their request and then close.
    asio::post(c->socket.get_executor(), [c] {
      ErrorCode ignored;
      if (c->idle) c->socket.cancel(ignored);
    });
  }
  open.clear();
  lock.lock();
  st->cv.wait_until(lock, st->stop_deadline, [&] { return st->threads_running == 0 || st->run == State::Run::Done; });
  return st->threads_running == 0;
}

bool HttpServer::work_left_running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->left_running;
}

}  // namespace orvik::api
