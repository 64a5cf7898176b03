// The control API's HTTP layer served for real on 127.0.0.1, driven over raw sockets.
#include "api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "logging/log.h"

namespace orvik::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- raw HTTP client -----------------------------------------------------------------------------------
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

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
    auto until = Clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return r;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    r.status = std::atoi(status_line.c_str() + status_line.find(' ') + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    std::size_t length = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf_.size() < length) {
      if (!fill(until)) break;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closed the connection (EOF or reset) within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c[8192];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

std::string request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

std::string json_post(const std::string& path, const std::string& body, std::uint16_t port,
                      const std::string& type = "application/json") {
  return request("POST", path,
                 "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                 body);
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t k = 0; k < body.size(); k += piece) {
    auto part = body.substr(k, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// A body of exactly n bytes that is valid JSON for /status.
std::string padded_status(std::size_t n) {
  std::string b = R"({"name":"redis"})";
  return b + std::string(n - b.size(), ' ');
}

const std::set<std::string> kFive{"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};

// --- fixture: the real server with stub handlers ----------------------------------------------------------
class ApiServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    ApiHandlers h;
    h.status = [this](const StatusAPIResquestBody& b) -> ApiResponse {
      record(json_debug_form(b));
      if (b.name == "block") return wait_released();
      if (b.name == "throw") throw std::runtime_error("stub failure");
      if (b.name == "all" || kFive.count(b.name)) return text_response("uninitialized");
      return forbidden_response();
    };
    auto five = [this](const auto& b) -> ApiResponse {
      record(json_debug_form(b));
      return kFive.count(b.name) ? text_response(debug_form(b)) : forbidden_response();
    };
    h.start = five;
    h.stop = five;
    h.uninstall = five;
    h.reconfigure = five;
    h.reinitialize = five;
    h.logs = five;
    h.modify = [this](const ModifyAPIResquestBody& b) -> ApiResponse {
      record(json_debug_form(b));
      if (b.name == "orvik-web-app" || !kFive.count(b.name)) return forbidden_response();
      if (b.field == "bogus") return error_response(500, IoError(IoErrorKind::InvalidInput, "unknown field \"bogus\""));
      return ok_response();
    };
    h.clean = [this]() -> ApiResponse {
      record("clean");
      return ok_response();
    };
    server_ = std::make_unique<HttpServer>(std::move(h), options);
    auto bound = server_->bind();
    ASSERT_TRUE(bound.ok()) << bound.error().debug();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    runner_ = std::thread([this] { run_status_ = server_->run(); });
  }

  void TearDown() override {
    release();
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }

  ApiResponse wait_released() {
    std::unique_lock<std::mutex> lock(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return text_response("released");
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_blocked(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return blocked_ >= n; });
  }
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  RawResponse exchange(const std::string& raw) {
    Conn c(port_);
    EXPECT_TRUE(c.ok());
    c.send(raw);
    return c.read();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  Status run_status_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int blocked_ = 0;
  std::vector<std::string> calls_;
};

std::string err(const std::string& text) { return R"({"error":")" + text + R"("})"; }

struct WireCase {
  const char* what;
  std::string raw;  // the request; "{port}" is replaced by the bound port
  int status;
  std::string body;
  std::string content_type;  // "" = no Content-Type header
};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
  return request("POST", path,
                 "Host: 127.0.0.1:{port}\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n",
                 body);
}

TEST_F(ApiServerTest, AnswersByRouteHeadersAndBody) {
  start();
  const std::string json = "application/json";
  const std::string H = "Host: 127.0.0.1:{port}\r\n";
  const std::vector<WireCase> cases{
      {"status", post("/status", R"({"name":"redis"})"), 200, "uninitialized", ""},
      {"status all", post("/status", R"({"name":"all"})"), 200, "uninitialized", ""},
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
      {"empty body", post("/status", ""), 409, err("Json deserialize error: EOF while parsing a value at line 1 column 0"),
       json},
      {"no body at all", request("POST", "/status", H + "Content-Type: application/json\r\n"), 409,
       err("Json deserialize error: EOF while parsing a value at line 1 column 0"), json},
      {"trailing", post("/status", R"({"name":"redis"} {})"), 409,
       err("Json deserialize error: trailing characters at line 1 column 18"), json},
      {"logs default", post("/logs", R"({"name":"redis"})"), 200, R"(LogAPIRequestBody { name: "redis", lines: 100 })",
       ""},
      {"logs null", post("/logs", R"({"name":"redis","lines":null})"), 409,
       err("Json deserialize error: invalid type: null, expected u64 at line 1 column 28"), json},
      {"logs negative", post("/logs", R"({"name":"redis","lines":-1})"), 409,
       err("Json deserialize error: invalid value: integer `-1`, expected u64 at line 1 column 26"), json},
      {"logs as text", post("/logs", R"({"name":"redis","lines":"20"})"), 409,
       err(R"(Json deserialize error: invalid type: string \"20\", expected u64 at line 1 column 28)"), json},
      {"logs array", post("/logs", R"(["redis", 20])"), 200, R"(LogAPIRequestBody { name: "redis", lines: 20 })", ""},
      {"logs short array", post("/logs", R"(["redis"])"), 200, R"(LogAPIRequestBody { name: "redis", lines: 100 })",
       ""},
      {"start short array", post("/start", R"(["redis"])"), 409,
       err("Json deserialize error: invalid length 1, expected struct StartAPIResquestBody with 2 elements at line 1 column 9"),
       json},
      {"stop", post("/stop", R"(["redis",null])"), 200, R"(StartAPIResquestBody { name: "redis", verbose: None })", ""},
      {"stop unknown", post("/stop", R"({"name":"all"})"), 403, "", ""},
      {"reinit defaults", post("/reinitialize", R"({"name":"orvik-core","version":null})"), 200,
       R"(ReinitAPIResquestBody { name: "orvik-core", version: None, force: false, purge: false })", ""},
      {"reconfigure", post("/reconfigure", R"({"name":"redis","file_path":"conf"})"), 200,
       R"(ReconfigureAPIRequestBody { name: "redis", file_path: Some("conf") })", ""},
      {"uninstall", post("/uninstall", R"({"name":"mosquitto"})"), 200,
       R"(UninstallAPIResquestBody { name: "mosquitto" })", ""},
      {"modify", post("/modify", R"({"name":"redis","field":"port","value":"6380"})"), 200, "", ""},
      {"modify web app", post("/modify", R"({"name":"orvik-web-app","field":"port","value":"1"})"), 403, "", ""},
      {"modify failure", post("/modify", R"({"name":"redis","field":"bogus","value":"1"})"), 500,
       err(R"(unknown field \"bogus\")"), json},
      {"modify missing", post("/modify", R"({"name":"redis"})"), 409,
       err("Json deserialize error: missing field `field` at line 1 column 16"), json},
      {"handler throws", post("/status", R"({"name":"throw"})"), 500, err("stub failure"), json},
      {"query ignored", post("/status?x=1", R"({"name":"redis"})"), 200, "uninitialized", ""},
      {"clean bare", request("POST", "/clean", H), 200, "", ""},
      {"clean with length 0", request("POST", "/clean", H + "Content-Length: 0\r\n"), 200, "", ""},
      {"clean with body", request("POST", "/clean", H + "Content-Length: 5\r\n", "hello"), 200, "", ""},
      {"alive", request("GET", "/alive", H), 200, "Orvik Technologies", "text/plain; charset=utf-8"},
      {"alive with query", request("GET", "/alive?x", H), 200, "Orvik Technologies", "text/plain; charset=utf-8"},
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
      {"localhost", request("GET", "/alive", "Host: localhost\r\n"), 200, "Orvik Technologies",
       "text/plain; charset=utf-8"},
      {"LOCALHOST with port", request("GET", "/alive", "Host: LOCALHOST:2000\r\n"), 200, "Orvik Technologies",
       "text/plain; charset=utf-8"},
      {"HTTP/1.0 without host", "GET /alive HTTP/1.0\r\n\r\n", 200, "Orvik Technologies",
       "text/plain; charset=utf-8"},
      {"foreign origin", request("GET", "/alive", H + "Origin: http://evil.example\r\n"), 403, "", ""},
      {"foreign origin on post",
       request("POST", "/status",
               H + "Origin: https://evil.example\r\nContent-Type: application/json\r\nContent-Length: 16\r\n",
               R"({"name":"redis"})"),
       403, "", ""},
      {"null origin", request("GET", "/alive", H + "Origin: null\r\n"), 403, "", ""},
      {"local origin", request("GET", "/alive", H + "Origin: http://localhost:3000\r\n"), 200, "Orvik Technologies",
       "text/plain; charset=utf-8"},
      {"local https origin", request("GET", "/alive", H + "Origin: https://127.0.0.1\r\n"), 200,
       "Orvik Technologies", "text/plain; charset=utf-8"},
      {"bad content length", request("POST", "/status", H + "Content-Type: application/json\r\nContent-Length: 1x\r\n"),
       400, "", ""},
      {"content length overflow",
       request("POST", "/status", H + "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n"),
       400, "", ""},
  };
  for (auto c : cases) {
    replace_all(c.raw, "{port}", std::to_string(port_));
    auto r = exchange(c.raw);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    if (c.content_type.empty()) {
      EXPECT_FALSE(r.has("content-type")) << c.what << ": " << r.headers["content-type"];
    } else {
      EXPECT_EQ(r.headers["content-type"], c.content_type) << c.what;
    }
    EXPECT_FALSE(r.has("content-encoding")) << c.what;
  }
}

TEST_F(ApiServerTest, HandlersSeeTheRecordsAndRefusedBodiesReachNoHandler) {
  start();
  exchange(json_post("/modify", R"({"name":"postgres","field":"dbpassword","value":"s3cret"})", port_));
  exchange(json_post("/status", "{}", port_));
  exchange(json_post("/status", R"({"name":"redis"})", port_, "text/plain"));
  exchange(request("POST", "/clean", host()));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         R"(Json(ModifyAPIResquestBody { name: "postgres", field: "dbpassword", value: "********" }))",
                         "clean"}));
}

TEST_F(ApiServerTest, RefusedBodyIsLoggedAtInfo) {
  log::Capture capture;
  start();
  exchange(json_post("/status", "{}", port_));
  exchange(json_post("/status", R"({"name":"redis"})", port_, "text/plain"));
  EXPECT_TRUE(capture.contains(log::Level::Info, R"(Deserialize(Error("missing field `name`", line: 1, column: 2)))"))
      << capture.all_text();
  EXPECT_TRUE(capture.contains(log::Level::Info, "ContentType")) << capture.all_text();
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::Info) {
      EXPECT_EQ(line.target, "orvik_bus::api_handlers");
    }
  }
}

TEST_F(ApiServerTest, BodySizeLimit) {
  start();
  const std::string limit_text = err("JSON payload has exceeded limit (4096 bytes).");
  struct SizeCase {
    const char* what;
    std::string raw;
    int status;
    std::string body;
  };
  auto chunked_post = [&](const std::string& body, std::size_t piece, const std::string& extra = "") {
    return request("POST", "/status",
                   host() + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n" + extra,
                   chunked(body, piece));
  };
  const std::vector<SizeCase> cases{
      {"4096 with length", json_post("/status", padded_status(4096), port_), 200, "uninitialized"},
      {"4097 with length", json_post("/status", padded_status(4097), port_), 409,
       err("JSON payload (4097 bytes) is larger than allowed (limit: 4096 bytes).")},
      {"4096 chunked", chunked_post(padded_status(4096), 1000), 200, "uninitialized"},
      {"4096 in one chunk", chunked_post(padded_status(4096), 4096), 200, "uninitialized"},
      {"4097 chunked", chunked_post(padded_status(4097), 1000), 409, limit_text},
      {"4097 in small chunks", chunked_post(padded_status(4097), 7), 409, limit_text},
      {"huge chunked", chunked_post(padded_status(100000), 8192), 409, limit_text},
      {"huge declared length",
       request("POST", "/status", host() + "Content-Type: application/json\r\nContent-Length: 18446744073709551615\r\n"),
       409, err("JSON payload (18446744073709551615 bytes) is larger than allowed (limit: 4096 bytes).")},
      {"gzip small",
       request("POST", "/status",
               host() + "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(gzip(R"({"name":"redis"})").size()) + "\r\n",
               gzip(R"({"name":"redis"})")),
       200, "uninitialized"},
      {"zstd small",
       request("POST", "/status",
               host() + "Content-Type: application/json\r\nContent-Encoding: zstd\r\nContent-Length: " +
                   std::to_string(zstd(R"({"name":"redis"})").size()) + "\r\n",
               zstd(R"({"name":"redis"})")),
       200, "uninitialized"},
      {"zstd corrupt",
       request("POST", "/status",
               host() + "Content-Type: application/json\r\nContent-Encoding: zstd\r\nContent-Length: 16\r\n",
               R"({"name":"redis"})"),
       409, err("Error that occur during reading payload: Can not decode content-encoding.")},
      {"zstd truncated",
       request("POST", "/status",
               host() + "Content-Type: application/json\r\nContent-Encoding: zstd\r\nContent-Length: " +
                   std::to_string(zstd(padded_status(600)).size() - 3) + "\r\n",
               zstd(padded_status(600)).substr(0, zstd(padded_status(600)).size() - 3)),
       409, err("Error that occur during reading payload: Can not decode content-encoding.")},
  };
  for (auto c : cases) {
    auto r = exchange(c.raw);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }

  // Compressed bodies: the limit bounds what they decode to.
  for (const char* encoding : {"gzip", "zstd"}) {
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}, std::size_t{1} << 20}) {
      std::string plain = padded_status(size);
      std::string packed = std::string(encoding) == "gzip" ? gzip(plain) : zstd(plain);
      ASSERT_LT(packed.size(), 4096u);
      auto r = exchange(request("POST", "/status",
                                host() + "Content-Type: application/json\r\nContent-Encoding: " + encoding +
                                    "\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n",
                                packed));
      if (size == 4096) {
        EXPECT_EQ(r.status, 200) << encoding << " " << size;
      } else {
        EXPECT_EQ(r.status, 409) << encoding << " " << size;
        EXPECT_EQ(r.body, limit_text) << encoding << " " << size;
      }
    }
  }
}

TEST_F(ApiServerTest, MalformedJsonAtEveryNestingLevel) {
  start();
  for (int n = 1; n <= 20; ++n) {
    std::string body = R"({"name":"redis","x":)" + std::string(n, '[') + "1," + std::string(n, ']') + "}";
    auto r = exchange(json_post("/status", body, port_));
    EXPECT_EQ(r.status, 409) << n;
    EXPECT_EQ(r.body, err("Json deserialize error: expected value at line 1 column " + std::to_string(23 + n))) << n;
  }
  // Deep nesting inside a skipped value is well-formed JSON and fits the limit at 2000 levels.
  std::string deep = R"({"name":"redis","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto r = exchange(json_post("/status", deep, port_));
  EXPECT_EQ(r.status, 200);
  // 10 000 levels sent chunked exceed the limit without harm; within the limit they fail cleanly.
  std::string too_deep = std::string(10000, '[');
  r = exchange(json_post("/status", too_deep, port_));
  EXPECT_EQ(r.status, 409);
  r = exchange(json_post("/status", R"({"name":"redis","x":)" + std::string(4000, '{'), port_));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Json deserialize error: key must be a string at line 1 column 22"));
  // The server still answers.
  EXPECT_EQ(exchange(request("GET", "/alive", host())).status, 200);
}

TEST_F(ApiServerTest, KeepAliveAndConnectionEndAfterUnreadBody) {
  start();
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  // Two requests on one connection.
  c.send(json_post("/status", R"({"name":"redis"})", port_));
  EXPECT_EQ(c.read().status, 200);
  c.send(json_post("/status", "{}", port_));
  EXPECT_EQ(c.read().status, 409);
  c.send(request("GET", "/alive", host()));
  EXPECT_EQ(c.read().body, "Orvik Technologies");
  // A refused body that was never read ends the connection after the answer.
  c.send(json_post("/status", padded_status(5000), port_));
  auto r = c.read();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(c.closed_by_peer());

  // A body to an unknown route is not read either.
  Conn d(port_);
  d.send(json_post("/nothing", padded_status(3000), port_));
  r = d.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(d.closed_by_peer());

  // A malformed request line gets the framework's refusal and the connection ends.
  Conn e(port_);
  e.send("NONSENSE\r\n\r\n");
  r = e.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(e.closed_by_peer());
}

TEST_F(ApiServerTest, SlowSendersTimeOut) {
  ServerOptions options;
  options.read_timeout = 500ms;
  start(options);

  // The body stops half-way.
  Conn body(port_);
  auto t0 = Clock::now();
  body.send(request("POST", "/status", host() + "Content-Type: application/json\r\nContent-Length: 40\r\n",
                    R"({"name":)"));
  auto r = body.read(5s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: timed out"));
  EXPECT_LT(Clock::now() - t0, 3s);

  // A body that trickles in one byte at a time never gets more than the whole-request time.
  Conn trickle(port_);
  t0 = Clock::now();
  trickle.send(request("POST", "/status",
                       host() + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
  for (int k = 0; k < 20 && Clock::now() - t0 < 1500ms; ++k) {
    if (!trickle.send("1\r\n \r\n")) break;
    std::this_thread::sleep_for(100ms);
  }
  r = trickle.read(5s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("Error that occur during reading payload: timed out"));

  // Headers that never end: the connection is dropped without an answer.
  Conn head(port_);
  t0 = Clock::now();
  head.send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  EXPECT_TRUE(head.closed_by_peer(5s));
  EXPECT_LT(Clock::now() - t0, 3s);

  // The server still answers.
  EXPECT_EQ(exchange(request("GET", "/alive", host())).status, 200);
}

TEST_F(ApiServerTest, AliveAnswersWhileHandlersAreBlocked) {
  start();
  constexpr int kBlocked = 40;  // more requests waiting than the service has locks, beyond a small default pool
  std::vector<std::unique_ptr<Conn>> conns;
  for (int k = 0; k < kBlocked; ++k) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->send(json_post("/status", R"({"name":"block"})", port_));
  }
  ASSERT_TRUE(wait_blocked(kBlocked));
  auto t0 = Clock::now();
  auto r = exchange(request("GET", "/alive", host()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Orvik Technologies");
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(exchange(json_post("/status", R"({"name":"redis"})", port_)).body, "uninitialized");
  release();
  for (auto& c : conns) EXPECT_EQ(c->read().body, "released");
}

TEST_F(ApiServerTest, StopWaitsForRunningHandlerThenEnds) {
  start();
  Conn c(port_);
  c.send(json_post("/status", R"({"name":"block"})", port_));
  ASSERT_TRUE(wait_blocked(1));
  Conn idle(port_);  // an idle kept-alive connection must not hold the stop
  idle.send(request("GET", "/alive", host()));
  EXPECT_EQ(idle.read().status, 200);

  auto stopped = std::async(std::launch::async, [this] { return server_->stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);  // the handler is still running
  release();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "released");
  runner_.join();
  EXPECT_TRUE(run_status_.ok());
  EXPECT_TRUE(idle.closed_by_peer(2s));
  // No longer listening.
  Conn after(port_);
  EXPECT_FALSE(after.ok());
}

TEST_F(ApiServerTest, StopHasATimeLimit) {
  ServerOptions options;
  options.stop_timeout = 300ms;
  start(options);
  Conn c(port_);
  c.send(json_post("/status", R"({"name":"block"})", port_));
  ASSERT_TRUE(wait_blocked(1));
  auto t0 = Clock::now();
  EXPECT_FALSE(server_->stop());
  EXPECT_LT(Clock::now() - t0, 2s);
  runner_.join();  // run() returns at the limit too
  EXPECT_LT(Clock::now() - t0, 2s);
  release();
  EXPECT_EQ(c.read().body, "released");  // the handler still finishes its answer
}

TEST(ApiServerLifecycle, PortInUseAndStopBeforeRun) {
  HttpServer first(ApiHandlers{});
  ASSERT_TRUE(first.bind().ok());
  ServerOptions options;
  options.port = first.port();
  HttpServer second(ApiHandlers{}, options);
  auto bound = second.bind();
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().kind, IoErrorKind::AddrInUse) << bound.error().debug();

  // Stop before run: run returns at once.
  EXPECT_TRUE(first.stop());
  auto t0 = Clock::now();
  EXPECT_TRUE(first.run().ok());
  EXPECT_LT(Clock::now() - t0, 1s);

  HttpServer unbound(ApiHandlers{});
  EXPECT_FALSE(unbound.run().ok());
}

TEST(ApiServerLifecycle, MissingHandlersAnswerNotFound) {
  ApiHandlers h;
  h.status = [](const StatusAPIResquestBody&) { return text_response("x"); };
  HttpServer server(std::move(h));
  ASSERT_TRUE(server.bind().ok());
  std::thread runner([&] { (void)server.run(); });
  auto port = server.port();
  Conn a(port);
  a.send(json_post("/start", R"({"name":"redis"})", port));
  EXPECT_EQ(a.read().status, 404);
  Conn b(port);
  b.send(json_post("/status", R"({"name":"redis"})", port));
  EXPECT_EQ(b.read().body, "x");
  EXPECT_TRUE(server.stop());
  runner.join();
}

}  // namespace
}  // namespace orvik::api
