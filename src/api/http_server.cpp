#include "api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fcntl.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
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

// Connection deadlines are looked at a few times a second, so the coarse clock's few milliseconds of
// resolution are plenty; reading it costs less than the fine clock on every request.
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
constexpr std::size_t kMaxRequestsPerConnection = 1000;
// A request head larger than this is refused; it bounds what one connection buffers before its body.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kTargetLimit = 8192;
constexpr std::size_t kHeaderLineLimit = 8192;
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
// After an accept failure (out of descriptors or memory, say), the next attempt waits this long.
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

std::string_view as_view(beast::string_view v) { return std::string_view(v.data(), v.size()); }

// The first value of a field without surrounding blanks; empty when absent.
std::string_view value_of(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view() : trim(as_view(it->value()));
}

// --- request checks ------------------------------------------------------------------------------------

// "localhost" or "127.0.0.1", with an optional port in 1-65535.
bool local_authority(std::string_view v) {
  std::string_view host = v;
  if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
    auto port = v.substr(colon + 1);
    int number = 0;
    if (!all_digits(port) || port.size() > 5) return false;
    std::from_chars(port.data(), port.data() + port.size(), number);
    if (!text::port_in_range(number)) return false;
    host = v.substr(0, colon);
  }
  return beast::iequals(host, "localhost") || host == "127.0.0.1";
}

bool local_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && beast::iequals(origin.substr(0, scheme.size()), scheme))
      return local_authority(origin.substr(scheme.size()));
  }
  return false;
}

// What the checks of a head need from its fields, gathered in one walk over them.
struct FieldFacts {
  bool lines_short = true;
  std::size_t hosts = 0;
  bool hosts_local = true;
  bool origins_local = true;
  // Every Content-Length is one unsigned decimal number (the parser has made sure that they agree).
  bool lengths_plain = true;
  std::size_t codings = 0;
  bool codings_chunked = true;

  explicit FieldFacts(const Request& req) {
    for (const auto& f : req) {
      if (f.name_string().size() + f.value().size() + 4 > kHeaderLineLimit) lines_short = false;
      const std::string_view v = trim(as_view(f.value()));
      switch (f.name()) {
        case http::field::host:
          ++hosts;
          hosts_local = hosts_local && local_authority(v);
          break;
        case http::field::origin: origins_local = origins_local && local_origin(v); break;
        case http::field::content_length: lengths_plain = lengths_plain && all_digits(v); break;
        case http::field::transfer_encoding:
          ++codings;
          codings_chunked = codings_chunked && beast::iequals(v, "chunked");
          break;
        default: break;
      }
    }
  }

  // A browser that opens a page anywhere still connects to 127.0.0.1: only local names pass.
  bool host_allowed(unsigned version) const { return hosts == 0 ? version == 10 : hosts == 1 && hosts_local; }
  // Plain chunked is the only transfer coding: with any other, the end of the body is unknown.
  bool transfer_coding_plain() const { return codings == 0 || (codings == 1 && codings_chunked); }
};

// The methods HTTP knows; anything else is not a request.
bool known_method(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods{"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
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

// The bytes of an answer on the wire: the status line and our few headers in a fixed order.
std::string wire_bytes(const ApiResponse& answer, bool close, std::string_view keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += as_view(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status))));
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.content_type) out += "Content-Type: " + *answer.content_type + "\r\n";
  if (!close) {
    out += "Keep-Alive: ";
    out += keep_alive;
    out += "\r\n";
  }
  out += "\r\n";
  out += answer.body;
  return out;
}

// --- routes --------------------------------------------------------------------------------------------

// What a route does with a body: reads and parses it, or leaves it unread (the connection then ends with
// the answer).
enum class BodyUse { Json, Unread };

struct Route {
  http::verb method;
  std::string_view path;
  BodyUse body;
  // The handler; a Json route's receives the body text.
  std::function<asio::awaitable<ApiResponse>(std::string)> call;
  // Or an answer that never changes, with its bytes for a kept-alive and for a closing connection.
  std::optional<ApiResponse> fixed;
  std::array<std::string, 2> fixed_wire;

  bool served() const { return call || fixed; }
};

template <typename T>
asio::awaitable<ApiResponse> parse_and_call(const Handler<T>& handler, std::string text) {
  auto parsed = parse_json_body<T>(text);
  if (!parsed.ok()) co_return refuse(PayloadError{PayloadError::Kind::Deserialize, 0, parsed.error});
  co_return co_await handler(std::move(*parsed.value));
}

template <typename T>
Route json_route(std::string_view path, Handler<T> handler) {
  Route r{http::verb::post, path, BodyUse::Json, {}, {}, {}};
  if (handler)
    r.call = [handler = std::move(handler)](std::string text) { return parse_and_call<T>(handler, std::move(text)); };
  return r;
}

std::vector<Route> route_table(ApiHandlers h, std::string_view keep_alive) {
  std::vector<Route> routes;
  routes.push_back(json_route("/status", std::move(h.status)));
  routes.push_back(json_route("/start", std::move(h.start)));
  routes.push_back(json_route("/modify", std::move(h.modify)));
  routes.push_back(json_route("/stop", std::move(h.stop)));
  routes.push_back(json_route("/uninstall", std::move(h.uninstall)));
  routes.push_back(json_route("/reconfigure", std::move(h.reconfigure)));
  routes.push_back(json_route("/reinitialize", std::move(h.reinitialize)));
  routes.push_back(json_route("/logs", std::move(h.logs)));
  // Any body of /clean is ignored.
  Route clean{http::verb::post, "/clean", BodyUse::Unread, {}, {}, {}};
  if (h.clean) clean.call = [clean = std::move(h.clean)](std::string) { return clean(); };
  routes.push_back(std::move(clean));
  Route alive{http::verb::get, "/alive", BodyUse::Unread, {}, alive_response(), {}};
  alive.fixed_wire = {wire_bytes(*alive.fixed, false, keep_alive), wire_bytes(*alive.fixed, true, keep_alive)};
  routes.push_back(std::move(alive));
  return routes;
}

}  // namespace

// --- the server --------------------------------------------------------------------------------------------

namespace {

struct Connection;

// One worker: a thread with an event loop of its own, and the deadlines of the connections it serves.
struct Worker {
  asio::io_context ctx{1};
  // Keeps the loop running while it has nothing to do, until the server stops.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{std::in_place, ctx.get_executor()};
  std::thread thread;
  // The connections of this worker, touched on its thread only. While there are any, a sweep looks at their
  // deadlines a few times a second: a deadline costs no timer operation per request, and an idle service
  // has no timer at all.
  std::vector<Connection*> open;
  asio::steady_timer sweep_timer{ctx};
  bool sweeping = false;
  // How many connections it serves: the acceptor reads it to choose a worker (`open` is this thread's own).
  std::atomic<std::size_t> connections{0};
};

std::string keep_alive_value(std::chrono::milliseconds keep_alive) {
  return "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()) +
         ", max=" + std::to_string(kMaxRequestsPerConnection);
}

}  // namespace

struct HttpServer::State {
  ServerOptions options;
  std::string keep_alive;  // the Keep-Alive header's value
  std::vector<Route> routes;
  std::atomic<bool> stopping{false};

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

  State(ApiHandlers h, ServerOptions o)
      : options(o), keep_alive(keep_alive_value(o.keep_alive_timeout)), routes(route_table(std::move(h), keep_alive)) {
    const std::size_t n = options.threads ? options.threads : usable_processors();
    for (std::size_t k = 0; k < n; ++k) workers.push_back(std::make_unique<Worker>());
  }

  // The logical processors this process may run on (a CPU set or container limits them below the
  // machine's count).
  static std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  const Route* find_route(http::verb method, std::string_view path) const {
    for (const Route& r : routes)
      if (r.method == method && r.path == path) return r.served() ? &r : nullptr;
    return nullptr;
  }

  asio::io_context& acceptor_context() { return workers.front()->ctx; }

  Worker& worker_for_next_connection();

  void close_acceptor() {
    ErrorCode ignored;
    if (acceptor) acceptor->close(ignored);
    if (accept_pause) accept_pause->cancel();
  }
};

namespace {

using State = HttpServer::State;
using Parser = http::request_parser<http::buffer_body>;

constexpr auto kSweepPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kReadPiece = 4096;

// One accepted connection, served by one coroutine on its worker.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(State& st, Worker& w, tcp::socket s) : state(st), worker(w), socket(std::move(s)) {
    worker.connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() {
    worker.connections.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(state.mu);
    state.connections.erase(entry);
    if (state.connections.empty()) state.cv.notify_all();
  }

  // The socket's operations are cancelled once `limit` has passed from now (see expired), until disarm().
  void arm(std::chrono::milliseconds limit) {
    deadline = CoarseClock::now() + limit;
    expired = false;
  }
  void disarm() { deadline = CoarseClock::time_point::max(); }

  State& state;
  Worker& worker;
  tcp::socket socket;
  beast::flat_buffer buffer{kHeaderLimit + kJsonBodyLimit};
  CoarseClock::time_point deadline = CoarseClock::time_point::max();
  bool expired = false;
  bool idle = false;  // waiting for a request to begin: a stop closes it
  std::list<std::weak_ptr<Connection>>::iterator entry;
  // The request whose handler runs and whose client is watched (0: none), and the cancellation its
  // handler's coroutine gets once that client has gone.
  std::uint64_t watched = 0;
  std::uint64_t handled = 0;
  asio::cancellation_signal client_gone;
};

asio::awaitable<void> sweep(Worker& w) {
  while (!w.open.empty()) {
    w.sweep_timer.expires_after(kSweepPeriod);
    co_await w.sweep_timer.async_wait(kTuple);
    const auto now = CoarseClock::now();
    for (Connection* c : w.open) {
      if (c->expired || c->deadline > now) continue;
      c->expired = true;
      ErrorCode ignored;
      c->socket.cancel(ignored);
    }
  }
  w.sweeping = false;
}

// Puts the connection under its worker's sweep for as long as it lives.
class Swept {
 public:
  explicit Swept(Connection& c) : c_(c) {
    Worker& w = c.worker;
    w.open.push_back(&c);
    if (!w.sweeping) {
      w.sweeping = true;
      asio::co_spawn(w.ctx, sweep(w), asio::detached);
    }
  }
  ~Swept() {
    auto& open = c_.worker.open;
    auto it = std::find(open.begin(), open.end(), &c_);
    *it = open.back();
    open.pop_back();
    // The last one gone: the sweep ends now rather than at its next look.
    if (open.empty()) c_.worker.sweep_timer.cancel();
  }
  Swept(const Swept&) = delete;
  Swept& operator=(const Swept&) = delete;

 private:
  Connection& c_;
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

// The rest of a request head that did not arrive with its first bytes.
asio::awaitable<ErrorCode> read_rest_of_head(Connection& c, Parser& parser) {
  auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, parser, kTuple);
  co_return ec;
}

// Parses what has arrived; the whole head usually has, so the request needs no further wait.
ErrorCode parse_arrived(Connection& c, Parser& parser) {
  ErrorCode ec;
  while (c.buffer.size() > 0 && !parser.is_header_done()) {
    c.buffer.consume(parser.put(c.buffer.data(), ec));
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
  }
  return ec;
}

// Everything decided by the head alone: an answer, or the route whose body and handler decide it.
std::variant<Outcome, const Route*> check_head(const State& st, const Parser& parser) {
  using K = PayloadError::Kind;
  const Request& req = parser.get();
  const FieldFacts fields(req);
  if (!known_method(as_view(req.method_string())) || (req.version() != 10 && req.version() != 11) ||
      !fields.lines_short)
    return refused_framing(400);
  if (req.target().size() > kTargetLimit) return refused_framing(414);
  if (!fields.host_allowed(req.version()) || !fields.origins_local) return answered(forbidden_response(), parser);
  if (!fields.lengths_plain) return refused_framing(400);
  if (!fields.transfer_coding_plain()) return refused_framing(501);

  const Route* route = st.find_route(req.method(), target_path(as_view(req.target())));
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
    if (ec) co_return PayloadError{c.expired ? K::TimedOut : K::Incomplete};
  }
  if (decoder->finish() != BodyDecoder::Result::Ok) co_return PayloadError{K::EncodingCorrupted};
  co_return body;
}

// Watches the client of a request whose handler runs (see Handler in the header). Bytes that arrive are
// kept in the connection's buffer, where the next request is read from; the end of the stream or a failure
// means the client has gone. With the buffer full, nothing more can be told until the handler ends.
void watch_client(std::shared_ptr<Connection> c, std::uint64_t request) {
  Connection& conn = *c;
  conn.socket.async_wait(tcp::socket::wait_read, [c = std::move(c), request](ErrorCode ec) mutable {
    if (ec || c->watched != request) return;
    const std::size_t room = c->buffer.max_size() - c->buffer.size();
    if (room == 0) return;
    const std::size_t n = c->socket.read_some(c->buffer.prepare(std::min(room, kReadPiece)), ec);
    if (ec == asio::error::would_block) return watch_client(std::move(c), request);
    if (ec || n == 0) {
      c->watched = 0;
      c->client_gone.emit(asio::cancellation_type::terminal);
      return;
    }
    c->buffer.commit(n);
    watch_client(std::move(c), request);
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
  c.disarm();  // the request has arrived; the handler takes what it takes

  const std::uint64_t request = ++c.handled;
  c.watched = request;
  watch_client(c.shared_from_this(), request);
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
  c.arm(kLingerTime);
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

// What an answer's first write left unsent; the rest goes out as the peer reads.
asio::awaitable<bool> write_rest(Connection& c, std::string_view rest) {
  c.arm(c.state.options.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(rest), kTuple);
  c.disarm();
  co_return !ec;
}

// Writes what the socket takes at once (usually the whole answer); false when the connection failed.
bool write_now(Connection& c, std::string_view& bytes) {
  ErrorCode ec;
  const std::size_t n = c.socket.write_some(asio::buffer(bytes), ec);
  if (ec) return ec == asio::error::would_block;
  bytes.remove_prefix(n);
  return true;
}

// The requests of one connection, one after the other. The common path (the head in the first bytes read,
// an answer the socket takes at once) suspends only to wait for the next request.
asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
  State& st = c->state;
  Swept swept(*c);
  ErrorCode ignored;
  c->socket.non_blocking(true, ignored);
  bool unread_input = false;
  for (std::size_t served = 0;; ++served) {
    // The first bytes of the next request, unless they are here already.
    if (c->buffer.size() == 0) {
      if (st.stopping) break;
      c->idle = true;
      c->arm(st.options.keep_alive_timeout);
      // On a busy worker, after an answer the others that are ready go first: by then the client's next
      // request has usually arrived, and is read at once, without a failed read, a trip through epoll or
      // another suspension. With few connections the worker would only come back sooner to the same failed
      // read.
      ErrorCode ec = asio::error::would_block;
      std::size_t n = 0;
      if (served > 0 && c->worker.open.size() >= st.options.busy_connections) {
        co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
        if (st.stopping || c->expired) break;
        n = c->socket.read_some(c->buffer.prepare(kReadPiece), ec);
      }
      if (ec == asio::error::would_block)
        std::tie(ec, n) = co_await c->socket.async_read_some(c->buffer.prepare(kReadPiece), kTuple);
      c->buffer.commit(n);
      c->disarm();
      c->idle = false;
      if (ec || n == 0) break;
    }

    c->arm(st.options.read_timeout);
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    ErrorCode ec = parse_arrived(*c, parser);
    if (!ec && !parser.is_header_done()) ec = co_await read_rest_of_head(*c, parser);
    Outcome out;
    if (!ec) {
      auto checked = check_head(st, parser);
      if (auto* decided = std::get_if<Outcome>(&checked)) {
        out = std::move(*decided);
      } else {
        out = co_await run_route(*c, parser, *std::get<const Route*>(checked));
      }
    } else if (!c->expired && ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != asio::error::operation_aborted && ec.category() != asio::error::get_system_category()) {
      // A head that does not parse: refused, and nothing after it can be framed.
      out = refused_framing(400);
    }
    c->disarm();
    // Slow, cut short or gone: the connection ends without an answer.
    if (!out.answer && !out.fixed) break;
    // HTTP/1.0 connections carry one request.
    out.close = out.close || st.stopping || served + 1 >= kMaxRequestsPerConnection || !parser.keep_alive() ||
                parser.get().version() == 10;

    std::string built;
    if (!out.fixed) built = wire_bytes(*out.answer, out.close, st.keep_alive);
    std::string_view bytes = out.fixed ? std::string_view(out.fixed->fixed_wire[out.close ? 1 : 0]) : built;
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

// Connections fill one worker after the other until each is busy: a worker with many connections answers
// them in batches, where workers with a few each would each go to sleep and be woken for almost every
// request. Once all are busy, the least loaded one takes the next.
Worker& State::worker_for_next_connection() {
  Worker* least = nullptr;
  std::size_t fewest = 0;
  for (auto& w : workers) {
    const std::size_t n = w->connections.load(std::memory_order_relaxed);
    if (n < options.busy_connections) return *w;
    if (!least || n < fewest) {
      least = w.get();
      fewest = n;
    }
  }
  return *least;
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  bool failing = false;
  for (;;) {
    Worker& worker = st->worker_for_next_connection();
    auto [ec, socket] = co_await st->acceptor->async_accept(worker.ctx, kTuple);
    if (st->stopping || ec == asio::error::operation_aborted || !st->acceptor->is_open()) break;
    if (!ec) {
      if (failing) log::info(kApiLogTarget, "the control API accepts connections again");
      failing = false;
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(*st, worker, std::move(socket));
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
