// The HTTP client against a real HTTP server on 127.0.0.1: caps, redirects, the address rule, time-outs,
// cancelling, streaming and the form of what it sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_client.h"
#include "support/certificates.h"
#include "support/env.h"
#include "support/ports.h"
#include "support/temp_root.h"

using namespace std::chrono_literals;
using orvik::net::Client;
using orvik::net::Error;
using orvik::net::Method;
using orvik::net::Reply;
using orvik::net::Request;

namespace {

// Builds n lowercase letters from each byte's index, so a dropped, repeated or shifted chunk shows
// in a comparison. The i / 251 term moves the letters by one every 251 bytes, so the text does not
// simply repeat every 26 bytes. For example, i = 0 gives 'a', i = 1 gives 'h', and i = 251 gives
// (1757 + 1) % 26 = 16, which is 'q'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A server on a free loopback port (https with a certificate): /bytes/<n> answers n bytes, /redirect sends to
// /bytes/10, /stall sends its headers and one byte and then nothing until the server stops, /echo answers with
// what the request carried.
class TestServer {
 public:
  // Registers all four handlers, binds a free loopback port and serves on its own thread. It
  // returns only once the server reports running, so url() and port() can be used at once.
  explicit TestServer(std::optional<orvik::testing::ServerTls> tls = std::nullopt)
      : srv_(orvik::testing::make_http_server(tls)), tls_(std::move(tls)) {
    // The digits captured from the path give the body length, so "/bytes/1001" answers 1001 bytes
    // of pattern().
    srv_->Get(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_content(pattern(std::stoul(req.matches[1])), "application/octet-stream");
    });
    srv_->Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_redirect(url("/bytes/10"), 302);
    });
    srv_->Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      // Declares a length of 1000 but sends a single "x" and then blocks until the destructor sets
      // stopping_. Returning false ends the provider. Clients therefore see a declared length of
      // 1000 with only one byte ever arriving.
      res.set_content_provider(1000, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("x", 1);
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_; });
        return false;
      });
    });
    srv_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      std::string out;
      for (const char* h : {"Content-Type", "Expect", "User-Agent", "Accept", "X-Extra"}) {
        out += std::string(h) + "=" + (req.has_header(h) ? req.get_header_value(h) : "<none>") + "\n";
      }
      res.set_content(out + "body=" + req.body, "text/plain");
    });
    // bind_to_any_port returns the port it chose. listen_after_bind then serves on that same
    // socket, so the port is known before any request.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // The flag is set and waiters are woken before stop(), so a handler still blocked in /stall
  // returns. join() then waits for the serving thread to end.
  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_->stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return std::string(orvik::testing::url_scheme(tls_)) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Counts are written from server threads, hence the lock. A path that was never requested reads
  // as 0.
  int requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[path];
  }
  std::unique_ptr<httplib::Server> srv_;
  std::optional<orvik::testing::ServerTls> tls_;
  int port_ = 0;
  std::thread thread_;
  // mutable so the const requests() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, int> counts_;
};

// Proxies that lead nowhere: a loopback request that used them would fail.
class DeadProxies {
 public:
  // Points five proxy variables at port 9 on loopback. A client that honoured any of them for a
  // loopback request would fail. A list is used because emplace_back never moves an element
  // already in it.
  DeadProxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      set_.emplace_back(name, "http://127.0.0.1:9");
  }

 private:
  std::list<orvik::testing::ScopedEnv> set_;
};

TEST(HttpClient, AnswersAndRefusals) {
  DeadProxies proxies;
  TestServer server;
  // Its port is the target of the connect time-out case.
  orvik::testing::FullListener full;
  // cancelled starts true, so that request is cancelled before it begins. cancel_on_first_byte
  // starts false and is set only by its case's sink.
  std::atomic<bool> cancelled{true};
  std::atomic<bool> cancel_on_first_byte{false};
  std::string streamed;

  struct Case {
    const char* what;
    std::function<void(Request&)> shape;
    std::optional<Error::Kind> error;
    int status;
    // The detail check is a substring match on each '|'-separated part. An empty string always
    // matches.
    std::string detail;  // a part of the error's detail; "a|b": either part
  };
  const std::vector<Case> cases = {
      {"a body at the cap", [&](Request& r) { r.url = server.url("/bytes/1000"), r.max_body_bytes = 1000; },
       std::nullopt, 200, ""},
      {"a body over the cap", [&](Request& r) { r.url = server.url("/bytes/1001"), r.max_body_bytes = 1000; },
       Error::Kind::TooLarge, 200, "the answer is longer than 1000 bytes"},
      {"a declared length past the cap is refused before the body",
       [&](Request& r) {
         // 999 is below the 1000 that /stall declares. Since only one byte ever arrives, just a
         // check of the declared length can end this request with TooLarge.
         r.url = server.url("/stall"), r.max_body_bytes = 999;
         r.low_speed_limit = 100, r.low_speed_time = 5s;  // only a back-stop: the cap must end it first
       },
       Error::Kind::TooLarge, 200, "the answer is longer than 999 bytes"},
      {"a redirect is an answer", [&](Request& r) { r.url = server.url("/redirect"); }, std::nullopt, 302, ""},
      {"a redirect to plain http is not followed even when asked",
       [&](Request& r) { r.url = server.url("/redirect"), r.follow_redirects = true; }, Error::Kind::Transport, 302,
       ""},
      {"plain http to another host", [](Request& r) { r.url = "http://example.com/x"; }, Error::Kind::Address, 0,
       "plain http is accepted only for loopback hosts; use https"},
      {"another scheme", [&](Request& r) { r.url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"; },
       Error::Kind::Address, 0, "the address must begin with https://"},
      {"a connect time-out",
       [&](Request& r) { r.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/", r.connect_timeout = 300ms; },
       // libcurl words it by where the time ran out: in the connect call, or in its own check between calls.
       Error::Kind::Timeout, 0, "Failed to connect|Connection timeout after"},
      {"the low-speed limit",
       [&](Request& r) {
         // /stall sends one byte and then nothing, which stays under 100 bytes per second for the
         // whole second.
         r.url = server.url("/stall"), r.low_speed_limit = 100, r.low_speed_time = 1s;
         r.timeout = 60s;  // only a back-stop: the limit must end it first
       },
       Error::Kind::Timeout, 200, "too slow"},
      {"a total time-out", [&](Request& r) { r.url = server.url("/stall"), r.timeout = 300ms; },
       Error::Kind::Timeout, 200, "timed out"},
      {"cancelled before it began", [&](Request& r) { r.url = server.url("/stall"), r.cancel = &cancelled; },
       Error::Kind::Cancelled, 0, ""},
      {"cancelled during the transfer",
       [&](Request& r) {
         r.url = server.url("/stall");
         r.cancel = &cancel_on_first_byte;
         // The sink returns the result of the assignment, true, so the first chunk is accepted.
         // The flag it has just set then cancels the transfer.
         r.sink = [&](std::string_view) { return cancel_on_first_byte = true; };
       },
       Error::Kind::Cancelled, 200, ""},
      {"streamed to a sink",
       [&](Request& r) {
         r.url = server.url("/bytes/300000");
         r.sink = [&](std::string_view chunk) {
           streamed.append(chunk);
           return true;
         };
       },
       std::nullopt, 200, ""},
      {"a sink that refuses",
       [&](Request& r) {
         r.url = server.url("/bytes/300000");
         // Refusing the first chunk ends with the Sink kind. The status is still 200, because the
         // headers had arrived.
         r.sink = [](std::string_view) { return false; };
       },
       Error::Kind::Sink, 200, ""},
  };
  // One client for all: each request starts from the client's rules, not from the previous request.
  Client client;
  // The cases share this client, so its state carries from one request into the next.
  ASSERT_TRUE(client.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    c.shape(request);
    Reply reply = client.perform(request);
    EXPECT_EQ(reply.status, c.status);
    // Asserted, not expected, so the dereference of c.error below runs only when both sides have
    // an error.
    ASSERT_EQ(reply.error.has_value(), c.error.has_value()) << (reply.error ? reply.error->text() : "");
    if (reply.error) {
      EXPECT_EQ(reply.error->kind, *c.error) << reply.error->text();
      bool found = false;
      // Tries each '|'-separated part in turn. For "Failed to connect|Connection timeout after",
      // the first pass takes from = 0, bar = 17 and tests "Failed to connect". If that is absent,
      // from = 18 and the rest is tested. from <= size lets an empty detail run one pass with "".
      for (std::size_t from = 0; !found && from <= c.detail.size();) {
        const std::size_t bar = std::min(c.detail.find('|', from), c.detail.size());
        found = reply.error->detail.find(c.detail.substr(from, bar - from)) != std::string::npos;
        from = bar + 1;
      }
      EXPECT_TRUE(found) << reply.error->detail;
      // Every error text has this fixed prefix naming the request's url, followed by the detail.
      EXPECT_EQ(reply.error->text(), "error sending request for url (" + request.url + "): " + reply.error->detail);
      EXPECT_EQ(reply.body, "");
    }
  }
  // Both redirect cases got 302 answers. A followed redirect would show up as a request for
  // /bytes/10.
  EXPECT_EQ(server.requests("/bytes/10"), 0) << "no redirect was followed";
  // Only the "streamed to a sink" case appends, so this checks all 300000 bytes arrived in order
  // through the sink.
  EXPECT_EQ(streamed, pattern(300000));
}

TEST(HttpClient, BodiesAndHeaders) {
  DeadProxies proxies;
  TestServer server;
  Client client;
  Request get;
  // 70000 bytes is larger than a single read, so the body is assembled from several chunks.
  get.url = server.url("/bytes/70000");
  Reply reply = client.perform(get);
  ASSERT_TRUE(reply.ok()) << reply.error->text();
  EXPECT_EQ(reply.body, pattern(70000));

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::string user_agent;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"no body, no type", {}, std::nullopt, "orvik_bus",
       "Content-Type=<none>\nExpect=<none>\nUser-Agent=orvik_bus\nAccept=*/*\nX-Extra=<none>\nbody="},
      {"a body without a type", {}, std::string(2 << 20, 'x'), "orvik_bus",
       "Content-Type=<none>\nExpect=<none>\nUser-Agent=orvik_bus\nAccept=*/*\nX-Extra=<none>\nbody=" +
           std::string(2 << 20, 'x')},
      {"named headers, one dropped, no agent", {"Content-Type: application/json", "Accept:", "X-Extra: 1"},
       std::string(R"({"a":1})"), "",
       "Content-Type=application/json\nExpect=<none>\nUser-Agent=<none>\nAccept=<none>\nX-Extra=1\nbody={\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request post;
    post.method = Method::Post;
    post.url = server.url("/echo");
    post.headers = c.headers;
    post.body = c.body;
    post.user_agent = c.user_agent;
    Reply r = client.perform(post);
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.seen);
  }
}

// Trust belongs to each request: on one client that keeps its connections, a certificate accepted through one
// request's CA file is refused to the next request that trusts the system's store, and the host name is checked
// against the address even when the connection goes elsewhere.
TEST(HttpClient, TrustIsEachRequestsOwn) {
  orvik::testing::TempRoot root;
  const auto certs = orvik::testing::make_test_certificates(root.base() / "tls");
  // The server presents a certificate signed by the test CA, which the system's store does not
  // hold.
  TestServer server(certs.signed_by_ca);
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/bytes/10";

  struct Case {
    const char* what;
    std::string url;
    bool trust_test_ca;
    std::optional<std::string> connect_host;
    std::string refusal;  // part of the error's detail; "" for an answer
  };
  const std::vector<Case> cases = {
      {"the test CA", server.url("/bytes/10"), true, std::nullopt, ""},
      {"the system's store after it", server.url("/bytes/10"), false, std::nullopt,
       "unable to get local issuer certificate"},
      {"the test CA again", server.url("/bytes/10"), true, std::nullopt, ""},
      {"a name the certificate does not carry", by_name, true, "127.0.0.1", "subject name"},
      {"the test CA once more", server.url("/bytes/10"), true, std::nullopt, ""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.url = c.url;
    request.connect_host = c.connect_host;
    // Without ca_file the request falls back to the client's default trust, the system's store.
    if (c.trust_test_ca) request.ca_file = certs.ca.string();
    Reply reply = client.perform(request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error->text();
      EXPECT_EQ(reply.body, pattern(10));
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error->kind, Error::Kind::Transport);
      EXPECT_NE(reply.error->detail.find(c.refusal), std::string::npos) << reply.error->detail;
      EXPECT_EQ(reply.status, 0);
    }
  }
  // Three cases succeed. The two refused ones fail in the handshake, before any request reaches a
  // handler.
  EXPECT_EQ(server.requests("/bytes/10"), 3) << "a refused exchange sends no request";
}

TEST(HttpClient, AddressRule) {
  struct Case {
    const char* url;
    bool loopback_http_ok;
  } cases[] = {
      {"http://127.0.0.1:8080/", true}, {"http://127.255.3.4/", true},       {"HTTP://LOCALHOST:1/", true},
      {"http://[::1]:99/", true},       {"https://example.com/", true},      {"http://example.com/", false},
      {"http://128.0.0.1/", false},     {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false}, {"http://[::2]/", false}, {"ftp://127.0.0.1/", false},
      {"https:///", false},             {"https://exa mple.com/", false},
  };
  for (const auto& c : cases) {
    auto st = orvik::net::check_address(c.url, "where");
    EXPECT_EQ(st.ok(), c.loopback_http_ok) << c.url;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, orvik::IoErrorKind::InvalidInput);
      EXPECT_EQ(st.error().message.rfind("where: ", 0), 0u) << st.error().message;
    }
  }
  // The host keeps its brackets and loses the user information and the port.
  EXPECT_EQ(orvik::net::url_host("http://u:p@[::1]:5/x"), "[::1]");
  EXPECT_EQ(orvik::net::reason_phrase(404), "Not Found");
  EXPECT_EQ(orvik::net::reason_phrase(599), "");
}

}  // namespace

namespace {

// A code with a known reason phrase gets it appended after a space. An unknown code such as 599
// stays bare.
TEST(HttpClientTest, StatusTextAndQueryPairs) {
  EXPECT_EQ(orvik::net::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(orvik::net::status_text(599), "599");

  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string want;
  };
  // Pairs join an existing query with '&'. A bare trailing '?' takes no extra '&', the query goes
  // before any fragment, and a space becomes '+'. With no pairs, the url still gains a '?'.
  const std::vector<Case> cases = {
      {"https://u.example/version", {{"name", "orvik-core"}, {"os", "windows"}},
       "https://u.example/version?name=orvik-core&os=windows"},
      {"https://u.example/version?key=1", {{"name", "a b"}}, "https://u.example/version?key=1&name=a+b"},
      {"https://u.example/version?", {{"n", "x"}}, "https://u.example/version?n=x"},
      {"https://u.example/v#top", {{"n", "x"}}, "https://u.example/v?n=x#top"},
      // Everything but letters, digits and * - . _ is escaped, UTF-8 bytes one by one.
      {"https://u.example/v", {{"a&b=c", "~/+?%\xC3\xA9*-._"}}, "https://u.example/v?a%26b%3Dc=%7E%2F%2B%3F%25%C3%A9*-._"},
      {"https://u.example/v", {}, "https://u.example/v?"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::net::with_query(c.url, c.pairs), c.want) << c.url;
}

}  // namespace
