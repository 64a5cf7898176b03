#include "api/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/log.h"

namespace orvik::api {

using Clock = std::chrono::steady_clock;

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

// The response header that carries our content type past the library's own default (removed before sending).
constexpr const char* kTypeMarker = "X-Orvik-Content-Type";
constexpr std::size_t kMaxRequestsPerConnection = 100;
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;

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

// A header value without surrounding blanks (owned: the library hands out temporaries).
std::string header(const httplib::Request& req, const char* name, size_t id = 0) {
  return std::string(trim(req.get_header_value(name, id)));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --- the socket stream: one deadline for the whole arrival of a request ------------------------------
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::chrono::milliseconds write_timeout) : fd_(fd), write_timeout_(write_timeout) {}

  void start_request(Clock::time_point deadline) {
    deadline_ = deadline;
    timed_out_ = false;
    broken_ = false;
  }
  bool timed_out() const { return timed_out_; }
  bool broken() const { return broken_; }
  bool has_buffered() const { return pos_ < len_; }

  // Waits for the next request on a kept-alive connection; false when the peer left, the wait ran out or the
  // server is stopping.
  bool wait_for_request(std::chrono::milliseconds idle, const std::atomic<bool>& stopping) {
    if (has_buffered()) return true;
    auto until = Clock::now() + idle;
    for (;;) {
      if (stopping) return poll_in(0) > 0 && peer_sent_data();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      int r = poll_in(static_cast<int>(std::min<long long>(left, 50)));
      if (r < 0) return false;
      if (r > 0) return peer_sent_data();
    }
  }

  bool is_readable() const override { return has_buffered() || poll_in(remaining_ms()) > 0; }
  bool is_writable() const override { return poll_out(static_cast<int>(write_timeout_.count())) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered()) {
      int left = remaining_ms();
      int r = left > 0 ? poll_in(left) : 0;
      if (r == 0) {
        timed_out_ = true;
        return -1;
      }
      if (r < 0) {
        broken_ = true;
        return -1;
      }
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) {
        broken_ = true;
        return n < 0 ? -1 : 0;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (poll_out(static_cast<int>(write_timeout_.count())) <= 0) return -1;
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds write_timeout_;
  Clock::time_point deadline_{};
  bool timed_out_ = false;
  bool broken_ = false;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;

  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
  }
  int poll_in(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  int poll_out(int ms) const {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  // Readable may also mean "closed by the peer": look before treating it as a request.
  bool peer_sent_data() const {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0;
  }
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }
};

// What one request left for the connection loop; handlers run on the connection's own thread.
struct RequestContext {
  DeadlineStream* stream = nullptr;
  bool routed = false;       // reached our routing (the request line and headers parsed)
  bool close_after = false;  // part of the body stayed unread: the connection cannot carry another request
};
thread_local RequestContext* t_request = nullptr;

void close_after_response() {
  if (t_request) t_request->close_after = true;
}

// Closing with unread input makes the kernel send a reset that can destroy the answer before the client
// reads it: finish sending, then drain briefly before closing.
void lingering_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  char buf[4096];
  while (drained < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// --- request checks ------------------------------------------------------------------------------------

// "localhost" or "127.0.0.1", with an optional port.
bool local_authority(std::string_view v) {
  auto colon = v.rfind(':');
  std::string_view host = v;
  if (colon != std::string_view::npos) {
    auto port = v.substr(colon + 1);
    if (!all_digits(port) || port.size() > 5) return false;
    host = v.substr(0, colon);
  }
  auto h = lower(host);
  return h == "localhost" || h == "127.0.0.1";
}

bool host_allowed(const httplib::Request& req) {
  auto count = req.get_header_value_count("Host");
  if (count == 0) return req.version == "HTTP/1.0";
  if (count > 1) return false;
  return local_authority(header(req, "Host"));
}

bool origin_allowed(const httplib::Request& req) {
  auto count = req.get_header_value_count("Origin");
  for (size_t k = 0; k < count; ++k) {
    auto v = lower(header(req, "Origin", k));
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

bool body_follows(const httplib::Request& req) {
  if (lower(header(req, "Transfer-Encoding")) == "chunked") return true;
  auto cl = header(req, "Content-Length");
  return !cl.empty() && cl.find_first_not_of('0') != std::string::npos;
}

// Content-Length must be one unsigned decimal number (repeated headers must agree).
std::optional<std::optional<std::uint64_t>> declared_length(const httplib::Request& req) {
  auto count = req.get_header_value_count("Content-Length");
  if (count == 0) return std::optional<std::uint64_t>();
  std::optional<std::uint64_t> value;
  for (size_t k = 0; k < count; ++k) {
    auto v = header(req, "Content-Length", k);
    if (!all_digits(v)) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (value && *value != n) return std::nullopt;
    value = n;
  }
  return value;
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

// Streams a zstd body through a bounded output.
class ZstdSink {
 public:
  ZstdSink() : ctx_(ZSTD_createDCtx()) {
    // A frame may ask for a large window; a 4 KiB body never needs one.
    if (ctx_) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdSink() { ZSTD_freeDCtx(ctx_); }
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  enum class Result { Ok, Overflow, Corrupt };

  Result feed(const char* data, size_t n, std::string& out) {
    if (!ctx_) return Result::Corrupt;
    ZSTD_inBuffer in{data, n, 0};
    char buf[kJsonBodyLimit + 1];
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      size_t r = ZSTD_decompressStream(ctx_, &o, &in);
      if (ZSTD_isError(r)) return Result::Corrupt;
      if (out.size() + o.pos > kJsonBodyLimit) return Result::Overflow;
      out.append(buf, o.pos);
      last_ = r;
      if (o.pos == 0 && r != 0 && in.pos == in.size) break;
    }
    return Result::Ok;
  }
  // The last frame ended where the body ended.
  bool complete() const { return last_ == 0; }

 private:
  ZSTD_DCtx* ctx_;
  size_t last_ = 1;
};

// Steps 1 to 3 of reading a JSON body; the text on success.
std::variant<std::string, PayloadError> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                                                  Clock::time_point deadline) {
  using K = PayloadError::Kind;
  if (!req.has_header("Content-Type") || !is_json_media_type(req.get_header_value("Content-Type"))) {
    close_after_response();
    return PayloadError{K::ContentType};
  }
  auto declared = declared_length(req);
  if (declared && *declared && **declared > kJsonBodyLimit) {
    close_after_response();
    return PayloadError{K::OverflowKnownLength, **declared};
  }
  std::string body;
  if (!body_follows(req)) return body;

  const bool zstd = lower(header(req, "Content-Encoding")) == "zstd";
  std::optional<ZstdSink> zsink;
  if (zstd) zsink.emplace();
  bool overflow = false, corrupt = false, late = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (Clock::now() > deadline) {
      late = true;
      return false;
    }
    if (zsink) {
      auto r = zsink->feed(data, n, body);
      overflow = r == ZstdSink::Result::Overflow;
      corrupt = r == ZstdSink::Result::Corrupt;
      return r == ZstdSink::Result::Ok;
    }
    if (body.size() + n > kJsonBodyLimit) {
      overflow = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (ok && zsink && !zsink->complete()) corrupt = true;
  if (ok && !corrupt) return body;

  close_after_response();
  if (overflow) return PayloadError{K::Overflow};
  if (corrupt) return PayloadError{K::EncodingCorrupted};
  auto* stream = t_request ? t_request->stream : nullptr;
  if (late || (stream && stream->timed_out())) return PayloadError{K::TimedOut};
  if (stream && stream->broken()) return PayloadError{K::Incomplete};
  // The library's own decoders (gzip, deflate, br) stop without saying why.
  if (!header(req, "Content-Encoding").empty()) return PayloadError{K::EncodingCorrupted};
  return PayloadError{K::Incomplete};
}

void write_answer(httplib::Response& res, const ApiResponse& answer) {
  res.status = answer.status;
  res.body = answer.body;
  res.set_header(kTypeMarker, answer.content_type.value_or(""));
}

ApiResponse refuse(const PayloadError& err) {
  log::info(kApiLogTarget, "{}", err.debug());
  return error_response(409, err.text());
}

template <typename T>
ApiResponse call_handler(const std::function<ApiResponse(const T&)>& handler, const T& body) {
  try {
    return handler(body);
  } catch (const std::exception& e) {
    log::error(kApiLogTarget, "handler failed: {}", e.what());
    return error_response(500, e.what());
  }
}

// A plain socket option set: SO_REUSEPORT (the library's default) would let a second server share the port.
void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

// --- the server --------------------------------------------------------------------------------------------

class ApiServer : public httplib::Server {
 public:
  ApiServer(const ServerOptions& options, std::atomic<bool>& stopping) : options_(options), stopping_(stopping) {}

  // The library listens with a backlog of 5, so a burst of clients waits for SYN retries; widen it.
  void widen_backlog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }

  void close_listener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Head and body leave in separate writes; with Nagle's algorithm on, the body would wait for the
    // client's delayed acknowledgement (~40 ms per request on a kept-alive connection).
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    DeadlineStream stream(sock, options_.write_timeout);
    bool unread_input = false;
    for (std::size_t served = 0;; ++served) {
      if (!stream.wait_for_request(options_.keep_alive_timeout, stopping_)) break;
      stream.start_request(Clock::now() + options_.read_timeout);
      RequestContext ctx;
      ctx.stream = &stream;
      t_request = &ctx;
      bool close_connection = stopping_ || served + 1 >= kMaxRequestsPerConnection;
      bool connection_closed = false;
      bool ok = process_request(stream, close_connection, connection_closed, nullptr);
      t_request = nullptr;
      unread_input = ctx.close_after || !ctx.routed || !ok;
      if (!ok || connection_closed || close_connection || unread_input) break;
    }
    if (unread_input) {
      lingering_close(sock);
    } else {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return true;
  }

  ServerOptions options_;
  std::atomic<bool>& stopping_;
};

struct HttpServer::State {
  ServerOptions options;
  ApiHandlers handlers;
  std::atomic<bool> stopping{false};
  ApiServer server;

  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  std::uint16_t port = 0;
  enum class Run { NotStarted, Running, Done } run = Run::NotStarted;
  bool stop_requested = false;
  Clock::time_point stop_deadline{};
  bool listen_failed = false;

  State(ApiHandlers h, ServerOptions o) : options(o), handlers(std::move(h)), server(options, stopping) {}
};

namespace {

template <typename F>
struct BodyOf;
template <typename T>
struct BodyOf<std::function<ApiResponse(const T&)>> {
  using type = T;
};

}  // namespace

HttpServer::HttpServer(ApiHandlers handlers, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handlers), options)) {
  auto& svr = state_->server;
  const std::size_t workers = std::max<std::size_t>(options.worker_threads, 1);
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr.set_socket_options(socket_options);
  svr.set_keep_alive_max_count(kMaxRequestsPerConnection);
  svr.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options.keep_alive_timeout).count()));
  svr.set_read_timeout(options.read_timeout);
  svr.set_write_timeout(options.write_timeout);

  State* st = state_.get();  // the server lives inside the state: plain pointers are safe here

  svr.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    if (t_request) t_request->routed = true;
    // Answers are never compressed or cut into ranges.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();

    auto finish = [&](const ApiResponse& answer) {
      if (body_follows(req)) close_after_response();
      write_answer(res, answer);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!host_allowed(req) || !origin_allowed(req)) return finish(forbidden_response());
    if (!declared_length(req)) return finish(ApiResponse{400, {}, std::nullopt});

    const auto& h = st->handlers;
    if (req.method == "GET" && req.path == "/alive") return finish(alive_response());
    if (req.method == "POST") {
      const std::string& p = req.path;
      bool served = (p == "/status" && h.status) || (p == "/start" && h.start) || (p == "/modify" && h.modify) ||
                    (p == "/stop" && h.stop) || (p == "/uninstall" && h.uninstall) ||
                    (p == "/reconfigure" && h.reconfigure) || (p == "/reinitialize" && h.reinitialize) ||
                    (p == "/logs" && h.logs) || (p == "/clean" && h.clean);
      if (served) return httplib::Server::HandlerResponse::Unhandled;
    }
    return finish(ApiResponse{404, {}, std::nullopt});
  });

  // The library applies its default type to every non-empty body; our answers say exactly what they carry.
  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kTypeMarker)) {
      auto type = res.get_header_value(kTypeMarker);
      res.headers.erase(kTypeMarker);
      res.headers.erase("Content-Type");
      if (!type.empty()) res.set_header("Content-Type", type);
    }
    if (t_request && (t_request->close_after || !t_request->routed)) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  });

  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error(kApiLogTarget, "request failed: {}", what);
    close_after_response();
    write_answer(res, error_response(500, what));
  });

  auto json_route = [st](auto member) {
    return [st, member](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      const auto& handler = st->handlers.*member;
      using Body = typename BodyOf<std::decay_t<decltype(handler)>>::type;
      auto read = read_body(req, reader, Clock::now() + st->options.read_timeout);
      if (auto* err = std::get_if<PayloadError>(&read)) {
        write_answer(res, refuse(*err));
        return;
      }
      auto parsed = parse_json_body<Body>(std::get<std::string>(read));
      if (!parsed.ok()) {
        write_answer(res, refuse(PayloadError{PayloadError::Kind::Deserialize, 0, parsed.error}));
        return;
      }
      write_answer(res, call_handler(handler, *parsed.value));
    };
  };
  svr.Post("/status", json_route(&ApiHandlers::status));
  svr.Post("/start", json_route(&ApiHandlers::start));
  svr.Post("/modify", json_route(&ApiHandlers::modify));
  svr.Post("/stop", json_route(&ApiHandlers::stop));
  svr.Post("/uninstall", json_route(&ApiHandlers::uninstall));
  svr.Post("/reconfigure", json_route(&ApiHandlers::reconfigure));
  svr.Post("/reinitialize", json_route(&ApiHandlers::reinitialize));
  svr.Post("/logs", json_route(&ApiHandlers::logs));
  svr.Post("/clean", [st](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
    // Any body is ignored; it is left unread, so the connection ends with this answer.
    if (body_follows(req)) close_after_response();
    ApiResponse answer;
    try {
      answer = st->handlers.clean();
    } catch (const std::exception& e) {
      log::error(kApiLogTarget, "handler failed: {}", e.what());
      answer = error_response(500, e.what());
    }
    write_answer(res, answer);
  });
}

HttpServer::~HttpServer() {
  stop();
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->run == State::Run::NotStarted) state_->server.close_listener();
}

Status HttpServer::bind() {
  auto& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.bound) return io_error(IoErrorKind::AlreadyExists, "the control API is already bound");
  errno = 0;
  int port = 0;
  if (st.options.port == 0) {
    port = st.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) port = 0;
  } else if (st.server.bind_to_port("127.0.0.1", st.options.port)) {
    port = st.options.port;
  }
  if (port == 0) {
    int err = errno;
    if (err != 0) return IoError::from_errno(err);
    return io_error(IoErrorKind::AddrInUse, "cannot bind 127.0.0.1:" + std::to_string(st.options.port));
  }
  st.server.widen_backlog();
  st.bound = true;
  st.port = static_cast<std::uint16_t>(port);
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
      st->server.close_listener();
      st->cv.notify_all();
      return Ok();
    }
    st->run = State::Run::Running;
  }
  std::thread listener([st] {
    bool ok = st->server.listen_after_bind();
    std::lock_guard<std::mutex> lock(st->mu);
    st->listen_failed = !ok && !st->stop_requested;
    st->run = State::Run::Done;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(st->mu);
  for (;;) {
    if (st->run == State::Run::Done) break;
    if (st->stop_requested && Clock::now() >= st->stop_deadline) break;
    if (st->stop_requested) {
      st->cv.wait_until(lock, st->stop_deadline);
    } else {
      st->cv.wait(lock);
    }
  }
  bool finished = st->run == State::Run::Done;
  bool failed = st->listen_failed;
  lock.unlock();
  if (finished) {
    listener.join();
  } else {
    // Handlers still running past the limit keep the state alive through their own reference.
    log::warn(kApiLogTarget, "control API stopped with requests still running");
    listener.detach();
  }
  if (failed) return io_error(IoErrorKind::Other, "the control API stopped accepting connections");
  return Ok();
}

bool HttpServer::stop() {
  auto st = state_;
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->stop_requested) {
    st->stop_requested = true;
    st->stop_deadline = Clock::now() + st->options.stop_timeout;
    st->cv.notify_all();
  }
  st->stopping = true;
  if (st->run == State::Run::NotStarted) return true;
  while (st->run != State::Run::Done && Clock::now() < st->stop_deadline) {
    lock.unlock();
    // The listener may not have started yet: keep asking until it has stopped.
    if (st->server.is_running()) st->server.stop();
    lock.lock();
    st->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return st->run == State::Run::Done;
}

}  // namespace orvik::api
