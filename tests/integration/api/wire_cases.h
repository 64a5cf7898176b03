// Raw HTTP exchanges with the control API, and the answers that do not depend on what the handlers do
// beyond a machine where nothing is installed ("uninitialized", 403 for names outside the six). Shared by
// the tests of the HTTP layer on its own and the tests of the whole orvik_bus program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik::wire {

using namespace std::chrono_literals;

// Holds one response as read() parses it. Status stays 0 when no complete head arrived, so a test
// can tell a timeout apart from any real answer.
struct RawResponse {
  int status = 0;
  // A repeated header name keeps only its last value, because each header line overwrites the map
  // entry.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Counts the head plus the four bytes of its closing blank line, so a 40-byte head gives 44.
  std::size_t head_bytes = 0;  // status line and headers as sent, with the blank line that ends them
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// One client connection to 127.0.0.1.
class Conn {
 public:
  // Connects to the loopback address at once. If that fails, fd_ is -1 and ok() is false, so
  // callers check ok() before they send.
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closes the descriptor only when one was opened.
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that two objects never close the same descriptor.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Loops because one send call may write only part of the data, and returns false on the first
  // error or zero-byte write. MSG_NOSIGNAL makes a write to a closed peer fail with an error
  // instead of raising SIGPIPE.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; status 0 when none arrived within the time.
  RawResponse read(std::chrono::milliseconds timeout = 10s) {
    RawResponse r;
    // One deadline covers both the head and the body, so a slow head leaves less time for the body
    // rather than restarting the clock.
    auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    // Bytes left over from an earlier call stay in buf_, so several responses on one connection
    // are read one after another.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return r;
    }
    std::string head = buf_.substr(0, head_end);
    // Removes the head and its blank line from the buffer, leaving only body bytes and anything
    // sent after them.
    buf_.erase(0, head_end + 4);
    r.head_bytes = head_end + 4;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // Parses the number after the first space. For "HTTP/1.1 404 Not Found" this gives 404,
    // because atoi stops at the next space.
    r.status = std::atoi(status_line.c_str() + status_line.find(' ') + 1);
    // With no CRLF in the head, the head is the status line alone and there are no header lines to
    // parse.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      // Lower-cases each name so that lookups such as "content-type" match whatever case the
      // server sent.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    // Without Content-Length the body is taken as empty, and chunked bodies are not decoded here.
    // stoul throws on a value that does not start with a number.
    std::size_t length = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // Stops early on timeout or close, so the body may come back shorter than declared.
    while (buf_.size() < length) {
      if (!fill(until)) break;
    }
    // Takes at most the declared length. Any bytes beyond it belong to the next response and stay
    // in buf_.
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // The status of the answer that begins to arrive, without taking any of it (0: none within the time).
  int peek_status(std::chrono::milliseconds timeout = 10s) {
    // Twelve bytes reach the end of a three-digit status, since in "HTTP/1.1 413" the code starts
    // at offset 9. Bytes already buffered by read() are used without touching the socket.
    if (buf_.size() >= 12) return std::atoi(buf_.c_str() + 9);
    using std::chrono::steady_clock;
    auto until = steady_clock::now() + timeout;
    // Sized to the same twelve bytes, the status line up to the end of the code.
    char line[12];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
      // MSG_PEEK leaves the bytes queued, so a later read() still sees the whole response.
      const ssize_t n = ::recv(fd_, line, sizeof line, MSG_PEEK);
      if (n <= 0) return 0;
      // While fewer than twelve bytes are queued, poll keeps reporting the socket readable at
      // once. The loop therefore yields and peeks again until the deadline passes.
      if (n == sizeof line) return std::atoi(std::string(line, sizeof line).c_str() + 9);
      std::this_thread::yield();
    }
  }

  // Whether the server has closed the connection by now, without waiting.
  bool closed_now() {
    // A zero timeout makes poll return at once, so this never waits.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    // A peek that returns zero (end of file) or an error means the connection is closed. Pending
    // data means it is still open, and the peek leaves that data in place.
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // Ends the sending direction: the server reads end of file after what was sent.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // True when the server closed the connection (EOF or reset) within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = 5s) {
    // Data that arrives before the close is read and thrown away rather than added to buf_, so an
    // answer sent just before closing does not hide the end of file.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Returns false if the deadline passes or poll fails before the close is seen.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
    }
  }

 private:
  // Waits until the deadline for data and appends what one recv returns to buf_. It returns false
  // on timeout, poll failure, end of file or error, and read() treats that as the end of waiting.
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c[8192];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }
  // Stays -1 when connect failed.
  int fd_ = -1;
  // Holds received bytes that read() has not yet handed out.
  std::string buf_;
};

// Each entry in headers must already end with CRLF, and the extra CRLF ends the head. For example,
// request("GET", "/alive", "Host: x\r\n") gives "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n".
inline std::string request(const std::string& method, const std::string& path, const std::string& headers,
                           const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// Same as post(), except the real port goes into Host at once instead of the "{port}" marker.
inline std::string json_post(const std::string& path, const std::string& body, std::uint16_t port,
                             const std::string& type = "application/json") {
  // Content-Length is the byte size of body, so the server reads exactly the body and nothing
  // after it.
  return request("POST", path,
                 "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                 body);
}

// A POST with a Content-Length; "{port}" in the request is replaced by the server's port (replace_all).
inline std::string post(const std::string& path, const std::string& body,
                        const std::string& type = "application/json") {
  // Leaves the "{port}" marker in Host so that cases can be built before the server's port is
  // known.
  return request("POST", path,
                 "Host: 127.0.0.1:{port}\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n",
                 body);
}

// Searches again after the inserted text, so the replacement itself is never rescanned. For
// example, replacing "{port}" with "8080" in "a{port}b{port}" gives "a8080b8080".
inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// Splits body into chunks of at most piece bytes, each with a hex size line, then adds the
// zero-size last chunk. For example, 2500 bytes in pieces of 1000 give chunk sizes 3e8, 3e8 and
// 1f4.
inline std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t k = 0; k < body.size(); k += piece) {
    auto part = body.substr(k, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

inline std::string gzip(const std::string& in) {
  z_stream z{};
  // Window bits of 15 + 16 make zlib write a gzip wrapper instead of a zlib stream.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The deflate bound plus 64 bytes leaves room for the gzip header and trailer, so a single
  // Z_FINISH call can write the whole stream.
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string zstd(const std::string& in) {
  // Compresses at level 3 in one call into a buffer of worst-case size, then trims it to the
  // compressed size.
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// A body of exactly n bytes that is valid JSON for /status.
inline std::string padded_status(std::size_t n) {
  // The base object is 16 bytes, and trailing spaces keep the JSON valid. For n=4096 the body is
  // those 16 bytes followed by 4080 spaces.
  std::string b = R"({"name":"redis"})";
  return b + std::string(n - b.size(), ' ');
}

// The ErrorResponseBody of a refusal.
inline std::string err(const std::string& text) { return R"({"error":")" + text + R"("})"; }

inline const std::string kJson = "application/json";
// The Content-Type expected on the /alive answer.
inline const std::string kAliveType = "text/plain; charset=utf-8";
// The exact body expected from GET /alive.
inline const std::string kAlive = "Orvik Technologies";

// One raw request and the exact answer it must get.
struct WireCase {
  std::string what;
  std::string raw;  // the request; "{port}" is replaced by the server's port
  // The expected HTTP status code.
  int status;
  // The exact expected body, where "" means an empty body.
  std::string body;
  std::string content_type;  // "" = no Content-Type header
};

// Routing, the Host/Origin guard, the body rules and JSON refusals, and /status for "redis" and for names
// outside the six, as any machine without installed components answers them.
inline std::vector<WireCase> layer_cases() {
  // A Host header naming the server's own address and port, which the guard accepts.
  const std::string H = "Host: 127.0.0.1:{port}\r\n";
  const std::string& json = kJson;
  // Parse failures expect 409 with a JSON error whose wording, line and column must all match
  // exactly. Refused names expect 403 with an empty body.
  return {
      {"status", post("/status", R"({"name":"redis"})"), 200, "uninitialized", ""},
      {"status unknown name", post("/status", R"({"name":"Redis"})"), 403, "", ""},
      {"status empty name", post("/status", R"({"name":""})"), 403, "", ""},
      {"status missing name", post("/status", "{}"), 409,
       err("Json deserialize error: missing field `name` at line 1 column 2"), json},
      {"no content type", request("POST", "/status", H + "Content-Length: 16\r\n", R"({"name":"redis"})"), 409,
       err("Content type error"), json},
      {"text/plain", post("/status", R"({"name":"redis"})", "text/plain"), 409, err("Content type error"), json},
      {"form", post("/status", R"({"name":"redis"})", "application/x-www-form-urlencoded"), 409,
       err("Content type error"), json},
      {"broken type", post("/status", R"({"name":"redis"})", "application json"), 409, err("Content type error"),
       json},
      {"charset", post("/status", R"({"name":"redis"})", "application/json; charset=utf-8"), 200, "uninitialized",
       ""},
      {"quoted charset", post("/status", R"({"name":"redis"})", "application/json;charset=\"UTF-8\""), 200,
       "uninitialized", ""},
      {"suffix", post("/status", R"({"name":"redis"})", "application/problem+json"), 200, "uninitialized", ""},
      {"upper case", post("/status", R"({"name":"redis"})", "Application/JSON"), 200, "uninitialized", ""},
      {"extra key", post("/status", R"({"name":"redis","extra":[1,2]})"), 200, "uninitialized", ""},
      {"duplicate key", post("/status", R"({"name":"redis","name":"redis"})"), 409,
       err("Json deserialize error: duplicate field `name` at line 1 column 22"), json},
      {"bare string", post("/status", R"("redis")"), 409,
       err(R"(Json deserialize error: invalid type: string \"redis\", expected struct StatusAPIResquestBody at line 1 column 7)"),
       json},
      {"number for name", post("/status", R"({"name":5})"), 409,
       err("Json deserialize error: invalid type: integer `5`, expected a string at line 1 column 9"), json},
      {"empty body", post("/status", ""), 409,
       err("Json deserialize error: EOF while parsing a value at line 1 column 0"), json},
      {"no body at all", request("POST", "/status", H + "Content-Type: application/json\r\n"), 409,
       err("Json deserialize error: EOF while parsing a value at line 1 column 0"), json},
      {"trailing", post("/status", R"({"name":"redis"} {})"), 409,
       err("Json deserialize error: trailing characters at line 1 column 18"), json},
      {"logs null", post("/logs", R"({"name":"redis","lines":null})"), 409,
       err("Json deserialize error: invalid type: null, expected u64 at line 1 column 28"), json},
      {"logs negative", post("/logs", R"({"name":"redis","lines":-1})"), 409,
       err("Json deserialize error: invalid value: integer `-1`, expected u64 at line 1 column 26"), json},
      {"logs as text", post("/logs", R"({"name":"redis","lines":"20"})"), 409,
       err(R"(Json deserialize error: invalid type: string \"20\", expected u64 at line 1 column 28)"), json},
      {"start short array", post("/start", R"(["redis"])"), 409,
       err("Json deserialize error: invalid length 1, expected struct StartAPIResquestBody with 2 elements at line 1 column 9"),
       json},
      {"stop unknown", post("/stop", R"({"name":"all"})"), 403, "", ""},
      {"modify web app", post("/modify", R"({"name":"orvik-web-app","field":"port","value":"1"})"), 403, "", ""},
      {"modify missing", post("/modify", R"({"name":"redis"})"), 409,
       err("Json deserialize error: missing field `field` at line 1 column 16"), json},
      {"query ignored", post("/status?x=1", R"({"name":"redis"})"), 200, "uninitialized", ""},
      {"clean bare", request("POST", "/clean", H), 200, "", ""},
      {"clean with length 0", request("POST", "/clean", H + "Content-Length: 0\r\n"), 200, "", ""},
      {"clean with body", request("POST", "/clean", H + "Content-Length: 5\r\n", "hello"), 200, "", ""},
      {"alive", request("GET", "/alive", H), 200, kAlive, kAliveType},
      {"alive with query", request("GET", "/alive?x", H), 200, kAlive, kAliveType},
      {"GET clean", request("GET", "/clean", H), 404, "", ""},
      {"GET status", request("GET", "/status", H), 404, "", ""},
      {"POST alive", request("POST", "/alive", H + "Content-Length: 0\r\n"), 404, "", ""},
      {"HEAD alive", request("HEAD", "/alive", H), 404, "", ""},
      {"PUT status", post("/status", R"({"name":"redis"})").replace(0, 4, "PUT"), 404, "", ""},
      {"DELETE status", request("DELETE", "/status", H), 404, "", ""},
      {"OPTIONS status", request("OPTIONS", "/status", H), 404, "", ""},
      {"unknown path", post("/nothing", R"({"name":"redis"})"), 404, "", ""},
      {"trailing slash", post("/status/", R"({"name":"redis"})"), 404, "", ""},
      {"case of path", post("/Status", R"({"name":"redis"})"), 404, "", ""},
      {"root", request("GET", "/", H), 404, "", ""},
      {"foreign host", request("GET", "/alive", "Host: evil.example\r\n"), 403, "", ""},
      {"foreign host with port", request("GET", "/alive", "Host: 10.0.0.1:{port}\r\n"), 403, "", ""},
      {"host prefix trick", request("GET", "/alive", "Host: localhost.evil.example\r\n"), 403, "", ""},
      {"two hosts", request("GET", "/alive", H + "Host: localhost\r\n"), 403, "", ""},
      {"no host", request("GET", "/alive", ""), 403, "", ""},
      {"localhost", request("GET", "/alive", "Host: localhost\r\n"), 200, kAlive, kAliveType},
      {"LOCALHOST with port", request("GET", "/alive", "Host: LOCALHOST:2000\r\n"), 200, kAlive, kAliveType},
      {"HTTP/1.0 without host", "GET /alive HTTP/1.0\r\n\r\n", 200, kAlive, kAliveType},
      {"foreign origin", request("GET", "/alive", H + "Origin: http://evil.example\r\n"), 403, "", ""},
      {"foreign origin on post",
       request("POST", "/status",
               H + "Origin: https://evil.example\r\nContent-Type: application/json\r\nContent-Length: 16\r\n",
               R"({"name":"redis"})"),
       403, "", ""},
      {"null origin", request("GET", "/alive", H + "Origin: null\r\n"), 403, "", ""},
      {"local origin", request("GET", "/alive", H + "Origin: http://localhost:3000\r\n"), 200, kAlive, kAliveType},
      {"local https origin", request("GET", "/alive", H + "Origin: https://127.0.0.1\r\n"), 200, kAlive,
       kAliveType},
      {"bad content length",
       request("POST", "/status", H + "Content-Type: application/json\r\nContent-Length: 1x\r\n"), 400, "", ""},
      {"content length overflow",
       request("POST", "/status", H + "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n"),
       400, "", ""},
  };
}

// The 4096-byte rule for declared, chunked and compressed bodies (all to /status for "redis").
inline std::vector<WireCase> size_cases() {
  // Headers shared by every case here. Each helper then adds either Transfer-Encoding or
  // Content-Encoding with a Content-Length.
  const std::string head = "Host: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n";
  // The refusal for chunked and decoded bodies, which differs from the declared-length refusal
  // that states the size.
  const std::string limit_text = err("JSON payload has exceeded limit (4096 bytes).");
  auto chunked_post = [&](const std::string& body, std::size_t piece) {
    return request("POST", "/status", head + "Transfer-Encoding: chunked\r\n", chunked(body, piece));
  };
  // Content-Length here is the compressed size, so only the decoded size can go over the limit.
  auto encoded_post = [&](const std::string& encoding, const std::string& packed) {
    return request("POST", "/status",
                   head + "Content-Encoding: " + encoding + "\r\nContent-Length: " + std::to_string(packed.size()) +
                       "\r\n",
                   packed);
  };
  // Compressed once and reused, so the truncated case is a real zstd frame cut short by three
  // bytes.
  const std::string packed600 = zstd(padded_status(600));
  std::vector<WireCase> cases{
      {"4096 with length", post("/status", padded_status(4096)), 200, "uninitialized", ""},
      {"4097 with length", post("/status", padded_status(4097)), 409,
       err("JSON payload (4097 bytes) is larger than allowed (limit: 4096 bytes)."), kJson},
      {"4096 chunked", chunked_post(padded_status(4096), 1000), 200, "uninitialized", ""},
      {"4096 in one chunk", chunked_post(padded_status(4096), 4096), 200, "uninitialized", ""},
      {"4097 chunked", chunked_post(padded_status(4097), 1000), 409, limit_text, kJson},
      {"4097 in small chunks", chunked_post(padded_status(4097), 7), 409, limit_text, kJson},
      {"huge chunked", chunked_post(padded_status(100000), 8192), 409, limit_text, kJson},
      {"huge declared length",
       request("POST", "/status", head + "Content-Length: 18446744073709551615\r\n"), 409,
       err("JSON payload (18446744073709551615 bytes) is larger than allowed (limit: 4096 bytes)."), kJson},
      {"gzip small", encoded_post("gzip", gzip(R"({"name":"redis"})")), 200, "uninitialized", ""},
      {"zstd small", encoded_post("zstd", zstd(R"({"name":"redis"})")), 200, "uninitialized", ""},
      {"zstd corrupt", encoded_post("zstd", R"({"name":"redis"})"), 409,
       err("Error that occur during reading payload: Can not decode content-encoding."), kJson},
      {"zstd truncated", encoded_post("zstd", packed600.substr(0, packed600.size() - 3)), 409,
       err("Error that occur during reading payload: Can not decode content-encoding."), kJson},
  };
  // Compressed bodies: the limit bounds what they decode to.
  for (const char* encoding : {"gzip", "zstd"}) {
    // 4096 sits exactly at the limit, 4097 is one byte over, and 1 MiB is far over. For example,
    // padded_status(4097) is 16 bytes of JSON and 4081 spaces.
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}, std::size_t{1} << 20}) {
      std::string plain = padded_status(size);
      // The encoding name selects the compressor: "gzip" uses gzip(), anything else uses zstd().
      std::string packed = std::string(encoding) == "gzip" ? gzip(plain) : zstd(plain);
      // Small enough on the wire that only the decoded size can be refused.
      std::string what = std::string(encoding) + " " + std::to_string(size) + " decoded, " +
                         std::to_string(packed.size()) + " sent";
      // Only the body at exactly the limit is accepted, and the two larger sizes expect the limit
      // refusal.
      if (size == 4096) {
        cases.push_back({what, encoded_post(encoding, packed), 200, "uninitialized", ""});
      } else {
        cases.push_back({what, encoded_post(encoding, packed), 409, limit_text, kJson});
      }
    }
  }
  return cases;
}

// Sends the case on a new connection and checks status, exact body and Content-Type.
inline void expect_answer(std::uint16_t port, WireCase c) {
  // Works on the copy passed by value, so the shared case list keeps its "{port}" marker for the
  // next run.
  replace_all(c.raw, "{port}", std::to_string(port));
  // Uses a fresh connection for each case, so bytes left over from one case or a connection it
  // closed cannot affect the next.
  Conn conn(port);
  // ASSERT ends this function when connect failed, because a send on -1 could never get an answer.
  ASSERT_TRUE(conn.ok()) << c.what;
  // The result of send is not checked. If nothing goes out, read() times out and the status check
  // sees 0.
  conn.send(c.raw);
  auto r = conn.read();
  EXPECT_EQ(r.status, c.status) << c.what;
  EXPECT_EQ(r.body, c.body) << c.what;
  // An empty expected type means the header must be absent entirely, not merely empty.
  if (c.content_type.empty()) {
    EXPECT_FALSE(r.has("content-type")) << c.what << ": " << r.headers["content-type"];
  } else {
    EXPECT_EQ(r.headers["content-type"], c.content_type) << c.what;
  }
  // None of the requests send Accept-Encoding, and every answer must come back without a
  // Content-Encoding header.
  EXPECT_FALSE(r.has("content-encoding")) << c.what;
}

}  // namespace orvik::wire
