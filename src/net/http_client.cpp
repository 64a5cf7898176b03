/*
 * Sends HTTP requests through libcurl. A Client owns one easy handle and reuses it, which keeps
 * its connection cache. perform first rejects a bad address, then builds the header lists, resets
 * the handle and sets every option for this request. The write and progress callbacks share a
 * Transfer that lives in perform's frame. Afterwards the handle is reset again, and the libcurl
 * result becomes a Reply whose Error kind says why the request failed. The free perform() uses a
 * new Client for each call.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/path_text.h"
#include "common/text.h"
#include "platform/probe.h"

namespace orvik::net {
namespace {

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header list that owns its nodes; libcurl keeps a pointer to it only for the duration of one transfer.
class HeaderList {
 public:
  // release() comes before reset() because append returns the same head when the list already has
  // nodes, and resetting to the pointer already owned would free the list that was just extended.
  bool add(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) return false;  // the old list is left as it was
    (void)list_.release();
    list_.reset(head);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistFree> list_;
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's sockets are opened here, so that a socket that cannot be had is noted for a watched check.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC is added to libcurl's requested type; a failure is still returned as
  // CURL_SOCKET_BAD, so libcurl goes on to report it in its own way.
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) platform::note_probe_failure(errno, "cannot open a socket");
  return s;
}

// What the callbacks of one transfer share.
struct Transfer {
  // Both references point into perform()'s request and reply, so a Transfer must never outlive
  // that call.
  const Request& request;
  std::string& body;
  std::size_t received = 0;
  bool too_large = false;
  bool sink_refused = false;
};

// Example: with a cap of 100 bytes, 90 received and a 20-byte chunk, too_large is set and 0 ends
// the transfer. With a sink, received still counts every byte, but reply.body stays empty.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (t->request.max_body_bytes && t->received + bytes > *t->request.max_body_bytes) {
    t->too_large = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  t->received += bytes;
  if (t->request.sink) {
    if (!t->request.sink(std::string_view(data, bytes))) {
      t->sink_refused = true;
      return 0;
    }
    return bytes;
  }
  t->body.append(data, bytes);
  return bytes;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform
// reports as Cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// libcurl treats 0 as "no limit"; a caller's zero means "at once".
long positive_ms(std::chrono::milliseconds ms) { return ms.count() > 0 ? static_cast<long>(ms.count()) : 1L; }

// Searched in a line by reason_phrase; a code that is not listed has no phrase.
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The reply's body is left empty; status keeps whatever code the server answered, if any.
Reply failed(const Request& request, Error::Kind kind, std::string detail, int status = 0) {
  Reply reply;
  reply.status = status;
  reply.error = Error{kind, request.url, std::move(detail)};
  return reply;
}

}  // namespace

std::string_view reason_phrase(int status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return {};
}

// 404 gives "404 Not Found"; 299, which is not listed, gives just "299".
std::string status_text(int status) {
  std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

// The address is passed through shown_url, so user information never reaches the text.
std::string Error::text() const { return "error sending request for url (" + shown_url(url) + "): " + detail; }

std::string Error::debug() const {
  static constexpr std::pair<Kind, const char*> kNames[] = {
      {Kind::Setup, "Setup"},         {Kind::Address, "Address"},     {Kind::Transport, "Transport"},
      {Kind::Timeout, "Timeout"},     {Kind::Cancelled, "Cancelled"}, {Kind::TooLarge, "TooLarge"},
      {Kind::Sink, "Sink"},
  };
  // A kind missing from the table is shown as "Transport".
  const char* name = "Transport";
  for (const auto& [k, n] : kNames)
    if (k == kind) name = n;
  return std::string("Error { kind: ") + name + ", url: " + quoted_text(shown_url(url)) +
         ", detail: " + quoted_text(detail) + " }";
}

struct Client::Handle {
  EasyHandle easy;
};

Client::Client() : handle_(std::make_unique<Handle>()) {
  global_init();
  // curl_easy_init can return null; ready() is then false, and perform answers with a Setup error.
  handle_->easy.reset(curl_easy_init());
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// A moved-from Client has no handle_, so it is not ready either.
bool Client::ready() const { return handle_ && handle_->easy; }

Reply Client::perform(const Request& request) {
  if (!ready()) {
    platform::note_probe_failure(ENOMEM, "the HTTP client could not be created");
    return failed(request, Error::Kind::Setup, "the HTTP client could not be created");
  }
  // A bad address is refused before any header or libcurl option is set.
  if (auto why = address_fault(request.url)) return failed(request, Error::Kind::Address, *why);

  CURL* c = handle_->easy.get();
  Reply reply;
  Transfer transfer{request, reply.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  bool named_type = false;
  for (const auto& line : request.headers) {
    // Notes whether the caller gave a Content-Type, so that the blank one below does not replace
    // it.
    named_type = named_type || text::starts_with_nocase(line, "content-type:");
    if (!headers.add(line)) return failed(request, Error::Kind::Setup, "out of memory for the request headers");
  }
  // libcurl would announce a form for a POST and ask for 100-continue on a long body; we send neither.
  bool added = headers.add("Expect:");
  if (request.method == Method::Post && !named_type) added = added && headers.add("Content-Type:");
  // Any host, any port: to the given host on the address's own port.
  HeaderList connect_to;
  if (request.connect_host) added = added && connect_to.add("::" + *request.connect_host + ":");
  if (!added) return failed(request, Error::Kind::Setup, "out of memory for the request headers");

  // The handle is reset first, so a previous request's options (body, proxy, CA file) cannot carry
  // over into this one.
  curl_easy_reset(c);  // keeps the connection cache, drops the previous request's settings
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Only http and https are allowed, and redirects may go to https only, even when the first
  // address was plain http on loopback.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    // Only these CAs: the system's directory of certificates would trust more.
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, positive_ms(request.connect_timeout));
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, positive_ms(*request.timeout));
  if (request.low_speed_limit > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  // A direct request, or one to a loopback host, gets an empty proxy, so no configured proxy is
  // put in between.
  if (request.direct || is_loopback_host(url_host(request.url))) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.connect_host) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.max_body_bytes) {
    // A declared length past the cap ends the exchange before any of the body is taken.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(*request.max_body_bytes, INT64_MAX)));
  }
  if (request.sink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);  // long bodies: fewer, larger writes
  if (request.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.cancel);
  }
  if (request.method == Method::Post) {
    // A POST with no body still gets a valid, empty buffer of size 0.
    static const char kNoBody[] = "";
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body ? request.body->data() : kNoBody);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body->size() : 0));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  // libcurl reports a descriptor it could not have for its own use (its wake-up pair) as out of memory.
  if (rc == CURLE_OUT_OF_MEMORY) {
    const int err = errno;
    platform::note_probe_failure(platform::cannot_run(err) ? err : ENOMEM, "the HTTP client could not run");
  }
  long status = 0;
  // The status must be read before the reset below; it stays 0 when no answer arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_reset(c);  // no pointer into this call's locals outlives it
  reply.status = static_cast<int>(status);
  // Success here means the transfer completed; a 404 or 500 still comes back as a plain Reply, so
  // the caller must check status.
  if (rc == CURLE_OK) return reply;

  // The callback's own flag is checked first, because its 0 return shows up from libcurl only as a
  // write error; both causes need a cap, so dereferencing max_body_bytes is sound.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return failed(request, Error::Kind::TooLarge,
                  "the answer is longer than " + std::to_string(*request.max_body_bytes) + " bytes", reply.status);
  }
  if (transfer.sink_refused) return failed(request, Error::Kind::Sink, "the receiver refused the body", reply.status);
  // libcurl's detailed error buffer is preferred over the generic text for the code, and its
  // trailing newline is dropped.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (!detail.empty() && detail.back() == '\n') detail.pop_back();
  // Timeouts and callback aborts get their own kinds; every other libcurl code is Transport.
  Error::Kind kind = rc == CURLE_OPERATION_TIMEDOUT    ? Error::Kind::Timeout
                     : rc == CURLE_ABORTED_BY_CALLBACK ? Error::Kind::Cancelled
                                                       : Error::Kind::Transport;
  return failed(request, kind, std::move(detail), reply.status);
}

// Each call makes a new Client, so no connection is reused between calls.
Reply perform(const Request& request) {
  Client client;
  return client.perform(request);
}

}  // namespace orvik::net
