// Requests the control API refuses for their framing or their addressing, and bodies in every content
// coding the server decodes. Shared by the tests of the HTTP layer on its own and of the whole orvik_bus
// program, like the wire table beside it.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/api/wire_cases.h"

namespace orvik::wire {

struct RefusalCase {
  WireCase wire;
  bool closes;  // the connection ends after the answer
};

// The largest request head the server takes, in bytes and in fields.
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadFields = 96;

// GET /alive with a head of exactly `size` bytes (a local Host of fixed length, padded by field lines of at
// most 4000 bytes, below the line limit), its target lengthened by a query of `query` bytes.
inline std::string head_of(std::size_t size, std::size_t query = 0) {
  std::string head = "GET /alive" + (query ? "?" + std::string(query - 1, 'q') : "") + " HTTP/1.1\r\n";
  head += "Host: localhost\r\n";
  const std::size_t line_room = 4000 - std::string("X-Pad: \r\n").size();
  while (head.size() + 2 < size) {
    const std::size_t left = size - head.size() - 2 - std::string("X-Pad: \r\n").size();
    head += "X-Pad: " + std::string(std::min(left, line_room), 'p') + "\r\n";
  }
  return head + "\r\n";
}

// GET /alive with `fields` field lines: a local Host and short ones after it.
inline std::string fields_of(std::size_t fields) {
  std::string head = "GET /alive HTTP/1.1\r\nHost: localhost\r\n";
  for (std::size_t k = 1; k < fields; ++k) head += "X-F: f\r\n";
  return head + "\r\n";
}

// Framing the server cannot trust, and Host/Origin values outside the local names and ports.
inline std::vector<RefusalCase> framing_cases() {
  const std::string H = "Host: 127.0.0.1:{port}\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string body = R"({"name":"redis"})";
  const std::string chunked_body = chunked(body, 100);
  auto with_coding = [&](const std::string& coding, const std::string& sent) {
    return request("POST", "/status", H + json + "Transfer-Encoding: " + coding + "\r\n", sent);
  };
  auto alive_with = [&](const std::string& header) { return request("GET", "/alive", header); };
  return {
      // A transfer coding other than plain chunked leaves the end of the body unknown: nothing after the
      // head can be taken as the next request.
      {{"gzip then chunked", with_coding("gzip, chunked", chunked_body), 501, "", ""}, true},
      {{"gzip alone", with_coding("gzip", body), 501, "", ""}, true},
      {{"chunked twice in one header", with_coding("chunked, chunked", chunked_body), 501, "", ""}, true},
      {{"unknown coding", with_coding("x-custom", body), 501, "", ""}, true},
      {{"plain chunked in capitals", with_coding("Chunked", chunked_body), 200, "uninitialized", ""}, false},
      {{"two transfer-encoding headers",
        request("POST", "/status", H + json + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                chunked_body),
        400, "", ""},
       true},
      {{"length and chunked",
        request("POST", "/status",
                H + json + "Content-Length: " + std::to_string(chunked_body.size()) +
                    "\r\nTransfer-Encoding: chunked\r\n",
                chunked_body),
        400, "", ""},
       true},
      {{"two different lengths",
        request("POST", "/status", H + json + "Content-Length: 16\r\nContent-Length: 17\r\n", body), 400, "", ""},
       true},
      {{"length as a list", request("POST", "/status", H + json + "Content-Length: 16, 16\r\n", body), 400, "", ""},
       true},
      {{"length with a sign", request("POST", "/status", H + json + "Content-Length: +16\r\n", body), 400, "", ""},
       true},
      // Not requests at all.
      {{"unknown method", request("FETCH", "/alive", H), 400, "", ""}, true},
      {{"method in lower case", request("get", "/alive", H), 400, "", ""}, true},
      {{"HTTP/2.0", "GET /alive HTTP/2.0\r\n" + H + "\r\n", 400, "", ""}, true},
      {{"no version", "GET /alive\r\n" + H + "\r\n", 400, "", ""}, true},
      {{"bare line feeds", "GET /alive HTTP/1.1\n" + H.substr(0, H.size() - 2) + "\n\n", 400, "", ""}, true},
      {{"header without a colon", request("GET", "/alive", H + "Bogus\r\n"), 400, "", ""}, true},
      {{"target too long", request("GET", "/alive?" + std::string(9000, 'a'), H), 414, "", ""}, true},
      {{"head too large", request("GET", "/alive", H + "X-Big: " + std::string(20000, 'a') + "\r\n"), 400, "", ""},
       true},
      // The head limit counts every byte from the request line to the blank line that ends the head.
      {{"head at the limit", head_of(kHeadLimit), 200, kAlive, kAliveType}, false},
      {{"head one below the limit", head_of(kHeadLimit - 1), 200, kAlive, kAliveType}, false},
      {{"head one past the limit", head_of(kHeadLimit + 1), 400, "", ""}, true},
      {{"head past the limit by its request line", head_of(kHeadLimit + 111, 111), 400, "", ""}, true},
      {{"head at the limit with a long request line", head_of(kHeadLimit, 4000), 200, kAlive, kAliveType}, false},
      // So does the number of its fields: each costs the server an allocation.
      {{"fields at the limit", fields_of(kHeadFields), 200, kAlive, kAliveType}, false},
      {{"fields one past the limit", fields_of(kHeadFields + 1), 400, "", ""}, true},
      {{"many short fields within the bytes", fields_of(kHeadLimit / 10), 400, "", ""}, true},
      // A field line continued on the next (obs-fold) is refused, not joined.
      {{"folded with a blank", request("GET", "/alive", H + "X-Folded: a\r\n b\r\n"), 400, "", ""}, true},
      {{"folded with a tab", request("GET", "/alive", H + "X-Folded: a\r\n\tb\r\n"), 400, "", ""}, true},
      {{"folded host", request("GET", "/alive", "Host:\r\n localhost\r\n"), 400, "", ""}, true},
      {{"first field line folded", request("GET", "/alive", " X-Folded: a\r\n" + H), 400, "", ""}, true},
      // Host and Origin: local names with a port in 1-65535 only.
      {{"host port 0", alive_with("Host: localhost:0\r\n"), 403, "", ""}, false},
      {{"host port 65536", alive_with("Host: 127.0.0.1:65536\r\n"), 403, "", ""}, false},
      {{"host port 99999", alive_with("Host: localhost:99999\r\n"), 403, "", ""}, false},
      {{"host port 65535", alive_with("Host: localhost:65535\r\n"), 200, kAlive, kAliveType}, false},
      {{"host port 1", alive_with("Host: localhost:1\r\n"), 200, kAlive, kAliveType}, false},
      {{"host with a NUL byte", alive_with(std::string("Host: local\0host\r\n", 18)), 400, "", ""}, true},
      {{"host with an empty port", alive_with("Host: localhost:\r\n"), 403, "", ""}, false},
      {{"origin port 0", alive_with(H + "Origin: http://localhost:0\r\n"), 403, "", ""}, false},
      {{"origin port 99999", alive_with(H + "Origin: http://127.0.0.1:99999\r\n"), 403, "", ""}, false},
      {{"origin with a path", alive_with(H + "Origin: http://localhost/\r\n"), 403, "", ""}, false},
      // The path is matched after %XX decoding, without query or fragment.
      {{"encoded path", request("GET", "/al%69ve", H), 200, kAlive, kAliveType}, false},
      {{"fragment", request("GET", "/alive#top", H), 200, kAlive, kAliveType}, false},
      {{"absolute form", request("GET", "http://127.0.0.1/alive", H), 404, "", ""}, false},
  };
}

inline std::string zlib_format(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

inline std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Every content coding the server decodes, at the limit and past it, cut short, corrupt, and in several
// pieces; the coding's name is compared without letter case. All to /status for "redis".
inline std::vector<WireCase> coding_cases() {
  const std::string head = "Host: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n";
  const std::string limit_text = err("JSON payload has exceeded limit (4096 bytes).");
  const std::string corrupt_text = err("Error that occur during reading payload: Can not decode content-encoding.");
  auto encoded = [&](const std::string& coding, const std::string& packed) {
    return request("POST", "/status",
                   head + "Content-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(packed.size()) +
                       "\r\n",
                   packed);
  };
  auto encoded_chunked = [&](const std::string& coding, const std::string& packed) {
    return request("POST", "/status", head + "Content-Encoding: " + coding + "\r\nTransfer-Encoding: chunked\r\n",
                   chunked(packed, 7));
  };
  struct Coding {
    std::string name;
    std::string (*pack)(const std::string&);
  };
  const std::vector<Coding> codings{{"gzip", &gzip}, {"deflate", &zlib_format}, {"br", &brotli}, {"zstd", &zstd}};
  std::vector<WireCase> cases;
  for (const auto& c : codings) {
    const std::string small = c.pack(R"({"name":"redis"})");
    const std::string at_limit = c.pack(padded_status(4096));
    const std::string past_limit = c.pack(padded_status(4097));
    cases.push_back({c.name + " small", encoded(c.name, small), 200, "uninitialized", ""});
    cases.push_back({c.name + " in seven-byte chunks", encoded_chunked(c.name, at_limit), 200, "uninitialized", ""});
    cases.push_back({c.name + " 4096 decoded", encoded(c.name, at_limit), 200, "uninitialized", ""});
    cases.push_back({c.name + " 4097 decoded", encoded(c.name, past_limit), 409, limit_text, kJson});
    cases.push_back({c.name + " cut short", encoded(c.name, at_limit.substr(0, at_limit.size() - 4)), 409,
                     corrupt_text, kJson});
    cases.push_back({c.name + " plain text", encoded(c.name, R"({"name":"redis"})"), 409, corrupt_text, kJson});
    cases.push_back({c.name + " trailing bytes", encoded(c.name, small + "xyz"), 409, corrupt_text, kJson});
  }
  cases.push_back({"gzip in capitals", encoded("GZIP", gzip(R"({"name":"redis"})")), 200, "uninitialized", ""});
  cases.push_back({"two gzip members", encoded("gzip", gzip(R"({"name":)") + gzip(R"("redis"})")), 200,
                   "uninitialized", ""});
  // Identity and codings the server does not know: the bytes are read as they are.
  cases.push_back({"identity", encoded("identity", R"({"name":"redis"})"), 200, "uninitialized", ""});
  cases.push_back({"unknown coding", encoded("compress", R"({"name":"redis"})"), 200, "uninitialized", ""});
  return cases;
}

// Sends a refusal on a new connection: the answer, and whether the connection ends after it.
inline void expect_refusal(std::uint16_t port, RefusalCase c) {
  replace_all(c.wire.raw, "{port}", std::to_string(port));
  Conn conn(port);
  ASSERT_TRUE(conn.ok()) << c.wire.what;
  conn.send(c.wire.raw);
  auto r = conn.read();
  EXPECT_EQ(r.status, c.wire.status) << c.wire.what;
  EXPECT_EQ(r.body, c.wire.body) << c.wire.what;
  if (c.wire.content_type.empty()) {
    EXPECT_FALSE(r.has("content-type")) << c.wire.what;
  } else {
    EXPECT_EQ(r.headers["content-type"], c.wire.content_type) << c.wire.what;
  }
  if (c.closes) {
    EXPECT_EQ(r.headers["connection"], "close") << c.wire.what;
    EXPECT_TRUE(conn.closed_by_peer()) << c.wire.what;
  } else {
    // Still serving: the next request on the same connection is answered.
    std::string next = request("GET", "/alive", "Host: localhost\r\n");
    conn.send(next);
    EXPECT_EQ(conn.read().body, kAlive) << c.wire.what;
  }
}

}  // namespace orvik::wire
