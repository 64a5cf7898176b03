// What the service and its database exchange helper (orvik_pq_exchange) say to each other over pipes. A
// message is a netstring ("<length>:<bytes>,") holding netstrings, the first of them its verb. The reader
// refuses a message longer than its cap before it holds more of it than that, and anything malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace orvik::postgresql::wire {

using Message = std::vector<std::string>;

std::string encode(const Message& message);

class Reader {
 public:
  explicit Reader(std::size_t cap) : cap_(cap) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message, none while it has not all come; InvalidData for a malformed or oversized one
  // (the stream is of no further use then).
  Result<std::optional<Message>> next();
  // Whether bytes of a message that has not all come are held.
  bool partial() const { return !buffer_.empty(); }

 private:
  std::size_t cap_;
  std::string buffer_;
};

// Verbs, the service's first: a login opens the helper's one connection, the others run on it.
inline constexpr const char* kLogin = "login";                      // host port user password dbname
inline constexpr const char* kQuery = "query";                      // sql
inline constexpr const char* kExec = "exec";                        // sql param...
inline constexpr const char* kQuoteIdentifier = "quote-identifier";  // name
inline constexpr const char* kQuoteLiteral = "quote-literal";        // value
inline constexpr const char* kVerifier = "verifier";                // password role
// The helper's answers, one per request.
inline constexpr const char* kOk = "ok";        // (login)
inline constexpr const char* kDone = "done";    // rows affected (query, exec)
inline constexpr const char* kText = "text";    // value (quotes, verifier)
inline constexpr const char* kError = "error";  // kind sqlstate text

// The kinds of error an answer may name, as the wire spells them.
std::string_view kind_name(IoErrorKind kind);
std::optional<IoErrorKind> kind_from_name(std::string_view name);

}  // namespace orvik::postgresql::wire
