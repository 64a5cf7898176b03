// The one HTTP client of the programs (libcurl underneath): package downloads, the core application's
// exchanges, the station poller, orvik_cli and the updater all go through it.
//
// Every request follows the same rules:
// - the address is http or https; plain http only to a loopback host, https with the certificate and host
//   name verified against the system's store, or against the request's own CA file (check_address);
// - redirects are not followed unless the request asks, and then only to https, at most 10 hops;
// - loopback hosts are always reached directly; other hosts through the environment's proxy settings unless
//   the request is `direct`;
// - an answer body longer than `max_body_bytes` is refused (Error::Kind::TooLarge); one that declares such a
//   length, before any of it is taken.
// This module knows no component: callers turn an Error into their own texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.h"

namespace orvik::net {

// ---- addresses ----

// True for "localhost", 127.0.0.0/8 and "[::1]" (the host as it appears in an address, brackets included).
bool is_loopback_host(std::string_view host);

// The host part of an absolute http(s) address ("" when there is none).
std::string url_host(std::string_view url);
// The address as logs and error texts show it: a user name and password in it are masked
// ("https://user:pw@host/" shows as "https://********@host/"). The request itself uses them as given.
std::string shown_url(std::string_view url);

// The address rule: no white space or control characters, http(s) only, a host, plain http only to a
// loopback host. Returns why an address breaks it, or nothing.
std::optional<std::string> address_fault(std::string_view url);
// The rule as a status: InvalidInput "<what>: <reason>".
Status check_address(std::string_view url, std::string_view what);

// The address with name=value pairs added to its query (after any query it has, before a fragment), each
// form-encoded: letters, digits and * - . _ kept, a space as "+", every other byte as %XX.
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- status codes ----

// The canonical reason phrase of a status code ("Not Found"); "" when the code has none.
std::string_view reason_phrase(int status);
// The code and its reason phrase ("503 Service Unavailable"); the code alone when it has none ("599").
std::string status_text(int status);

// ---- exchanges ----

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  // "Name: value" lines. "Name:" drops a header libcurl sends by default (Accept). No Content-Type is sent
  // unless named here, and never "Expect: 100-continue".
  std::vector<std::string> headers;
  // Sent as it is; a POST without one sends an empty body.
  std::optional<std::string> body;
  std::string user_agent = "orvik_bus";  // empty: no User-Agent header

  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none for long downloads
  // A transfer slower than low_speed_limit bytes per second for low_speed_time ends (Timeout); 0: no limit.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  std::optional<std::uint64_t> max_body_bytes;  // none: no cap

  bool follow_redirects = false;  // https targets only, at most 10 hops
  // PEM file of the only CAs trusted for this request instead of the system's store (tests bring their own
  // CA); none: the system's store. Verification itself is never switched off.
  std::optional<std::string> ca_file;
  bool direct = false;            // no proxy for remote hosts either
  // Connect to this host (an IP address; IPv6 in brackets) on the address's port instead of resolving the
  // address's host; the Host header stays the address's.
  std::optional<std::string> connect_host;

  // Checked while the exchange runs (at least once a second); once true the exchange ends (Cancelled).
  const std::atomic<bool>* cancel = nullptr;
  // Receives the body as it arrives instead of Reply::body; returning false ends the exchange (Sink).
  std::function<bool(std::string_view chunk)> sink;
};

struct Error {
  enum class Kind {
    Setup,      // the client could not be created
    Address,    // refused by the address rule before any connection
    Transport,  // connection, TLS or protocol failure
    Timeout,    // connect or total time-out, or the low-speed limit
    Cancelled,  // the request's cancel flag was set
    TooLarge,   // the body passed max_body_bytes, or its declared length did
    Sink,       // the sink refused a chunk
  };
  Kind kind = Kind::Transport;
  std::string url;
  std::string detail;  // libcurl's text or ours, one line

  // "error sending request for url (<url>): <detail>", the address as shown_url shows it (here and below)
  std::string text() const;
  // The detailed form: Error { kind: Transport, url: "<url>", detail: "<detail>" }
  std::string debug() const;
};

struct Reply {
  int status = 0;     // the answer's status; 0 when no status line arrived (kept with an error after it)
  std::string body;   // empty when a sink took it or the exchange failed
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Owns one libcurl handle; connections to the same host are kept between requests. One thread at a time.
class Client {
 public:
  Client();  // when libcurl cannot make a handle, ready() is false and every request fails with Setup
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ready() const;
  // Any status is an answer; only a failed exchange sets Reply::error.
  Reply perform(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One exchange on a client of its own.
Reply perform(const Request& request);

}  // namespace orvik::net
