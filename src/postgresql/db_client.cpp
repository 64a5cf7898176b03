#include "postgresql/db_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "common/path_text.h"
#include "common/secret.h"
#include "net/tcp_connect.h"

namespace orvik::postgresql {

namespace {

using Clock = std::chrono::steady_clock;

// What the kernel may hold for libpq beyond what was counted: the count is checked before every read.
constexpr int kReceiveBuffer = 256 << 10;

// The bytes one exchange has been answered, counted at the socket before libpq reads any more of them. A
// connection attempt may move to a new socket (the next address of a host): each is counted from its start.
class AnswerMeter {
 public:
  Status charge(int fd) {
    if (fd < 0) return Ok();  // no socket yet: nothing can have been read
    auto received = net::tcp_bytes_received(fd);
    if (!received.ok()) return IoError(received.error().kind, "cannot count the database server's answer: " +
                                                                  received.error().text());
    if (fd != fd_ || *received < last_) {
      // A new socket: the kernel holds no more of it for libpq than this.
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
      fd_ = fd;
      from_ = first_ ? *received : 0;
    }
    first_ = false;
    last_ = *received;
    if (last_ - from_ > kAnswerCap)
      return IoError(IoErrorKind::InvalidData,
                     "the database server's answer is longer than " + std::to_string(kAnswerCap) + " bytes");
    return Ok();
  }
  // A statement's answer counts from what the connection had received before it.
  static AnswerMeter continuing() {
    AnswerMeter m;
    m.first_ = true;
    return m;
  }

 private:
  int fd_ = -1;
  std::uint64_t from_ = 0;
  std::uint64_t last_ = 0;
  bool first_ = false;
};

// Until the socket is ready for `events` (an error or a hang-up counts: libpq reads what it means), or the
// deadline.
Status await_socket(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds limit) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)));
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (n > 0) return Ok();
    if (n == 0)
      return IoError(IoErrorKind::TimedOut, "the database server did not answer within " +
                                                std::to_string(limit.count()) + " ms");
    if (errno != EINTR) return IoError::last_os_error();
  }
}

// The server writes these texts (a replaced server program too): one bounded line, escaped, wherever an
// error text goes.
std::string server_text(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return logged_text(s);
}

// A string libpq allocated (none when it failed): copied out and freed.
std::optional<std::string> take_pq_string(char* text) {
  if (!text) return std::nullopt;
  std::string s = text;
  PQfreemem(text);
  return s;
}

}  // namespace

std::string display_connection_string(const ConnectParams& p) {
  return "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user + " password=" +
         mask(p.password) + " dbname=" + p.dbname + " connect_timeout=" + std::to_string(p.connect_timeout.count()) +
         " keepalives=0";
}

bool is_already_exists_error(const DbError& error) {
  return error.sqlstate == "42710" || error.sqlstate == "42P04";
}

DbClient& DbClient::operator=(DbClient&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = other.conn_;
    statement_limit_ = other.statement_limit_;
    other.conn_ = nullptr;
  }
  return *this;
}

Result<DbClient> DbClient::connect(const ConnectParams& p) {
  const std::string port = std::to_string(p.port);
  const std::string timeout = std::to_string(p.connect_timeout.count());
  // The values are passed as they are; expand_dbname = 0 keeps a dbname holding "host=..." a plain name.
  const char* keys[] = {"host",       "port",     "user",     "password",   "dbname", "connect_timeout",
                        "sslmode",    "gssencmode", "keepalives", "client_encoding", nullptr};
  const char* values[] = {p.host.c_str(),  port.c_str(),    p.user.c_str(), p.password.c_str(),
                          p.dbname.c_str(), timeout.c_str(), "disable",      "disable",
                          "0",             "UTF8",          nullptr};
  // Polled here rather than PQconnectdbParams: libpq's own time-out is not looked at while it reads, and an
  // answer it reads whole (an old-style error message runs to its NUL) has no bound of its own.
  PGconn* conn = PQconnectStartParams(keys, values, 0);
  if (conn == nullptr) return IoError(IoErrorKind::NotConnected, "out of memory while connecting to the database");
  DbClient client(conn, p.statement_limit);
  const std::chrono::milliseconds limit = p.connect_timeout;
  const Clock::time_point deadline = Clock::now() + limit;
  AnswerMeter meter;
  PostgresPollingStatusType polled = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  for (;;) {
    if (polled == PGRES_POLLING_OK) return client;
    if (polled == PGRES_POLLING_FAILED) return IoError(IoErrorKind::NotConnected, server_text(PQerrorMessage(conn)));
    const int fd = PQsocket(conn);
    if (fd < 0) return IoError(IoErrorKind::NotConnected, server_text(PQerrorMessage(conn)));
    if (Status counted = meter.charge(fd); !counted.ok()) return counted.error();
    if (Status ready = await_socket(fd, polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, limit);
        !ready.ok())
      return ready.error();
    polled = PQconnectPoll(conn);
  }
}

void DbClient::close() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

std::string DbClient::last_error() const {
  return conn_ ? server_text(PQerrorMessage(conn_)) : std::string("connection closed");
}

std::optional<DbError> DbClient::take_result(PGresult* res, QueryResult* out) {
  if (res == nullptr) return DbError{"", last_error()};
  ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    if (out) {
      out->rows = PQntuples(res);
      const char* n = PQcmdTuples(res);
      out->affected = (n && *n) ? std::atoll(n) : 0;
    }
    PQclear(res);
    return std::nullopt;
  }
  DbError e;
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  e.sqlstate = code ? code : "";
  if (msg != nullptr)
    e.text = "db error: " + server_text(sev ? sev : "ERROR") + ": " + server_text(msg);
  else
    e.text = server_text(PQresultErrorMessage(res));
  if (e.text.empty()) e.text = last_error();
  PQclear(res);
  return e;
}

template <typename Send>
std::optional<DbError> DbClient::run(Send send, QueryResult* out) {
  if (!conn_) return DbError{"", "connection closed"};
  // What the statement left unread ends with the connection: a later one would read it.
  auto abandon = [&](const IoError& why) {
    close();
    return DbError{"", why.text()};
  };
  const int fd = PQsocket(conn_);
  AnswerMeter meter = AnswerMeter::continuing();
  if (Status counted = meter.charge(fd); !counted.ok()) return abandon(counted.error());
  if (send(conn_) == 0) return DbError{"", last_error()};
  const Clock::time_point deadline = Clock::now() + statement_limit_;
  // As PQexec: the first error, else the last result.
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      Status ready = await_socket(fd, POLLIN, deadline, statement_limit_);
      if (ready.ok()) ready = meter.charge(fd);
      if (!ready.ok()) {
        PQclear(kept);
        return abandon(ready.error());
      }
      if (PQconsumeInput(conn_) == 0) {
        PQclear(kept);
        return abandon(IoError(IoErrorKind::NotConnected, last_error()));
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(res);
      continue;
    }
    PQclear(kept);
    kept = res;
  }
  if (Status counted = meter.charge(fd); !counted.ok()) {
    PQclear(kept);
    return abandon(counted.error());
  }
  return take_result(kept, out);
}

std::optional<DbError> DbClient::simple_query(const std::string& sql, QueryResult* out) {
  return run([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, out);
}

std::optional<DbError> DbClient::exec(const std::string& sql, const std::vector<std::string>& params,
                                      QueryResult* out) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  return run(
      [&](PGconn* c) {
        return PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
      },
      out);
}

std::optional<std::string> DbClient::quote_identifier(const std::string& name) {
  if (!conn_) return std::nullopt;
  return take_pq_string(PQescapeIdentifier(conn_, name.c_str(), name.size()));
}

std::optional<std::string> DbClient::quote_literal(const std::string& value) {
  if (!conn_) return std::nullopt;
  return take_pq_string(PQescapeLiteral(conn_, value.c_str(), value.size()));
}

std::optional<std::string> DbClient::password_verifier(const std::string& password, const std::string& role) {
  if (!conn_) return std::nullopt;
  return take_pq_string(PQencryptPasswordConn(conn_, password.c_str(), role.c_str(), "scram-sha-256"));
}

}  // namespace orvik::postgresql
