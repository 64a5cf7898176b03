#include "postgresql/db_client.h"

#include <cstdlib>
#include <string_view>

#include "common/path_text.h"
#include "common/secret.h"

namespace orvik::postgresql {

namespace {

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
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (conn == nullptr) return IoError(IoErrorKind::NotConnected, "out of memory while connecting to the database");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string text = server_text(PQerrorMessage(conn));
    PQfinish(conn);
    return IoError(IoErrorKind::NotConnected, text);
  }
  return DbClient(conn);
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

std::optional<DbError> DbClient::simple_query(const std::string& sql, QueryResult* out) {
  if (!conn_) return DbError{"", "connection closed"};
  return take_result(PQexec(conn_, sql.c_str()), out);
}

std::optional<DbError> DbClient::exec(const std::string& sql, const std::vector<std::string>& params,
                                      QueryResult* out) {
  if (!conn_) return DbError{"", "connection closed"};
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  return take_result(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                  values.empty() ? nullptr : values.data(), nullptr, nullptr, 0),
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
