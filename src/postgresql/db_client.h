// A libpq connection for the manager: connected with explicit key/value parameters (never a built
// connection string), statements run one at a time, errors carry their SQLSTATE. Every exchange (the
// connection with its login, each statement) is bounded twice: by the bytes the server answers
// (kAnswerCap, counted at the socket, so no message libpq reads on its own can grow past it) and by a
// deadline for the whole exchange that arriving bytes do not extend. Either ends the connection.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace orvik::postgresql {

struct ConnectParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::chrono::seconds connect_timeout{10};  // the whole connection and login
  std::chrono::milliseconds statement_limit{std::chrono::minutes(2)};  // each statement, its answer included
};

// The most a connection's login or one statement may be answered (the manager's answers are a few rows).
inline constexpr std::uint64_t kAnswerCap = std::uint64_t{1} << 20;

// The connection string as the log shows it: password masked.
std::string display_connection_string(const ConnectParams& p);

struct DbError {
  std::string sqlstate;  // "" when the server sent none (connection lost, ...)
  std::string text;      // "db error: ERROR: <message>" for server errors
};

// "Already exists" answers: duplicate object (roles, extensions) and duplicate database.
bool is_already_exists_error(const DbError& error);

struct QueryResult {
  int rows = 0;            // rows returned
  long long affected = 0;  // rows the server reports as affected (0 when it reports none)
};

class DbClient {
 public:
  DbClient() = default;
  DbClient(DbClient&& other) noexcept : conn_(other.conn_), statement_limit_(other.statement_limit_) {
    other.conn_ = nullptr;
  }
  DbClient& operator=(DbClient&& other) noexcept;
  DbClient(const DbClient&) = delete;
  DbClient& operator=(const DbClient&) = delete;
  ~DbClient() { close(); }

  // NotConnected with libpq's description when the connection cannot be made; TimedOut past
  // connect_timeout, InvalidData past kAnswerCap. No TLS, no keep-alive.
  static Result<DbClient> connect(const ConnectParams& params);

  void close();
  bool connected() const { return conn_ != nullptr; }

  // A simple-protocol query (one statement). Past the statement limit or kAnswerCap: an error without
  // SQLSTATE, and the connection is closed.
  std::optional<DbError> simple_query(const std::string& sql, QueryResult* out = nullptr);
  // An extended-protocol statement with text parameters.
  std::optional<DbError> exec(const std::string& sql, const std::vector<std::string>& params,
                              QueryResult* out = nullptr);

  std::optional<std::string> quote_identifier(const std::string& name);
  std::optional<std::string> quote_literal(const std::string& value);
  // The SCRAM-SHA-256 verifier for the role's password, computed here: the clear text never reaches the
  // server.
  std::optional<std::string> password_verifier(const std::string& password, const std::string& role);

  std::string last_error() const;

 private:
  DbClient(PGconn* conn, std::chrono::milliseconds statement_limit)
      : conn_(conn), statement_limit_(statement_limit) {}
  // Sends with `send` (a PQsend* call), then collects the statement's results within the bounds.
  template <typename Send>
  std::optional<DbError> run(Send send, QueryResult* out);
  std::optional<DbError> take_result(PGresult* res, QueryResult* out);
  PGconn* conn_ = nullptr;
  std::chrono::milliseconds statement_limit_{std::chrono::minutes(2)};
};

}  // namespace orvik::postgresql
