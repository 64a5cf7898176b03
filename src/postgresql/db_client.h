// A connection to the database server for the manager. libpq runs in a helper process of its own
// (orvik_pq_exchange, see postgresql/exchange_helper.cpp), never in this one: as an account of its own when we
// are root, not attachable, with an address-space and a processor-time limit, its password on a pipe. This
// side keeps the deadlines (the whole login, each statement with its answer: past one the helper is killed
// and the connection gone), caps what the helper answers, and logs what it writes to stderr (the server's
// notices and warnings) as a program's output: marked, escaped, each line bounded. Connected with explicit
// key/value parameters (never a built connection string); errors carry their SQLSTATE.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace orvik::postgresql {

// The helper's limits: its address space and processor time (whatever the deadlines: a login's SCRAM proof
// with a huge iteration count spins), and the most the server may answer a login or one statement.
inline constexpr std::uint64_t kHelperAddressSpace = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kHelperCpuSeconds = 30;
inline constexpr std::uint64_t kAnswerCap = std::uint64_t{1} << 20;

// The helper program: beside this program's image, where the build and the client's bundle put it. A
// program that runs the managers without being installed beside one (a test) names it with
// use_exchange_program before its first connection; installed programs never do.
std::filesystem::path default_exchange_helper();
void use_exchange_program(std::filesystem::path program);

struct ConnectParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::chrono::seconds connect_timeout{10};  // the whole connection and login, name resolution included
  std::chrono::milliseconds statement_limit{std::chrono::minutes(2)};  // each statement, its answer included
  std::filesystem::path helper = default_exchange_helper();
};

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
  DbClient();
  DbClient(DbClient&& other) noexcept;
  DbClient& operator=(DbClient&& other) noexcept;
  DbClient(const DbClient&) = delete;
  DbClient& operator=(const DbClient&) = delete;
  ~DbClient();

  // NotConnected with libpq's description when the connection cannot be made; TimedOut "the login did not
  // finish within 10 s" past connect_timeout; InvalidData past kAnswerCap; the helper's start failure, or
  // how it ended, when it could not answer. No TLS, no keep-alive.
  static Result<DbClient> connect(const ConnectParams& params);

  void close();
  bool connected() const;

  // A simple-protocol query (one statement). Past the statement limit or kAnswerCap: an error without
  // SQLSTATE, and the connection is closed.
  std::optional<DbError> simple_query(const std::string& sql, QueryResult* out = nullptr);
  // An extended-protocol statement with text parameters.
  std::optional<DbError> exec(const std::string& sql, const std::vector<std::string>& params,
                              QueryResult* out = nullptr);

  std::optional<std::string> quote_identifier(const std::string& name);
  std::optional<std::string> quote_literal(const std::string& value);
  // The SCRAM-SHA-256 verifier for the role's password, computed by the helper: the clear text never
  // reaches the server.
  std::optional<std::string> password_verifier(const std::string& password, const std::string& role);

  std::string last_error() const;

 private:
  class Helper;
  std::optional<DbError> statement(std::vector<std::string> request, QueryResult* out);
  std::optional<std::string> text_request(std::vector<std::string> request);
  std::unique_ptr<Helper> helper_;
  std::chrono::milliseconds statement_limit_{std::chrono::minutes(2)};
  std::string last_error_ = "connection closed";
};

}  // namespace orvik::postgresql
