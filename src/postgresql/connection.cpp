// Connections to the local server, the initial superuser password, and the reconciliation of role,
// database, privileges and PostGIS with the configuration.
#include "common/path_text.h"
#include "common/secret.h"
#include "common/text.h"
#include "component/values.h"
#include "logging/log.h"
#include "platform/probe.h"
#include "postgresql/conf_text.h"
#include "postgresql/manager.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::postgresql {

namespace fs = std::filesystem;
using orvikconfig::PostgresConfig;

// Only host, password and database name vary between callers; port, user and both time limits
// always come from the held section and options, so every login shares the same bounds.
ConnectParams PostgresInstance::connect_params(std::string host, std::string password, std::string dbname) const {
  return ConnectParams{.host = std::move(host),
                       .port = config_.dbport,
                       .user = config_.dbuser,
                       .password = std::move(password),
                       .dbname = std::move(dbname),
                       .connect_timeout = options_.connect_timeout,
                       .statement_limit = options_.statement_limit};
}

Status PostgresInstance::check_our_listener() const {
  // The range is checked first, so an out-of-range port returns InvalidInput before any process is
  // examined.
  ORVIK_TRY(check_port(config_.dbport));
  return component::check_port_ours("postgres", config_.dbport, own_processes());
}

Status PostgresInstance::check_before_login() const {
  // The section may have come unjudged (the file taken at start-up): a value past its bound never reaches
  // the exchange, and a status check answers the refusal rather than a state.
  if (Status values = check_configuration(config_); !values.ok()) {
    platform::note_check_failure(values.error());
    return values;
  }
  return check_our_listener();
}

Result<DbClient> PostgresInstance::connect_db() {
  const ConnectParams p = connect_params(config_.dbhost, config_.dbpassword, config_.dbname);
  // The trace is written before the check, so even a refused configuration leaves the masked
  // connection string in the log.
  log::trace(kTarget, "connection string {}", display_connection_string(p));
  ORVIK_TRY(check_before_login());
  return DbClient::connect(p);
}

Result<DbClient> PostgresInstance::connect_as_default_client() {
  auto password = get_credentials();
  if (!password.ok()) return password.error();
  const ConnectParams p = connect_params("127.0.0.1", *password, "postgres");
  log::trace(kTarget, "connecting to database {}", display_connection_string(p));
  const Status ours = check_before_login();
  Result<DbClient> client = ours.ok() ? DbClient::connect(p) : Result<DbClient>(ours.error());
  // One trace line covers both a refused check and a failed login, since `client` carries either
  // error.
  if (!client.ok()) log::trace(kTarget, "failed to connect to PostgresSQL {}", display_connection_string(p));
  return client;
}

Result<std::string> PostgresInstance::get_credentials() {
  // The order is: cached temporary password, then the password file, then the configured password.
  // Once read, the file's text is cached, so later calls do not read it again even after the file
  // is removed.
  if (temp_password_) return *temp_password_;
  fs::path pwfile = password_file();
  if (!text::exists_quiet(pwfile)) return config_.dbpassword;
  // It holds a password: what the configured one may be at most, so that it reaches the exchange bounded too.
  auto text = confined::read_text(runtime_dir_, pwfile.filename(), component::kMaxSecretBytes);
  if (!text.ok()) return text.error();
  if (!is_valid_utf8(*text))
    return IoError(IoErrorKind::InvalidData, "the password file " + quoted_form(pwfile) + " is not valid UTF-8");
  temp_password_ = *text;
  return *text;
}

// Succeeds only when the default-client login works; the client is dropped on return, which ends
// its helper.
Status PostgresInstance::self_test() {
  auto client = connect_as_default_client();
  if (!client.ok()) return client.error();
  return Ok();
}

std::optional<DbError> create_postgis(DbClient& client) {
  auto err = client.simple_query("CREATE EXTENSION postgis;");
  if (!err) log::trace(kTarget, "postgis extension created");
  // An already-exists answer (SQLSTATE 42710) counts as success, so creating the extension again
  // is harmless.
  if (err && is_already_exists_error(*err)) return std::nullopt;
  return err;
}

Status PostgresInstance::reconfigure(const PostgresConfig& config) {
  // A refused value changes nothing: not even the section the manager holds.
  ORVIK_TRY(check_configuration(config));
  // Stored before reconcile because reconcile and both connect paths read `config_`, not the
  // argument.
  config_ = config.clone();
  auto client = reconcile();
  if (!client.ok()) return client.error();
  // The configured database is where the core application works: PostGIS must be there, whichever way the
  // login got in.
  if (auto err = create_postgis(*client)) {
    log::error(kTarget, "extension create error {}", err->text);
    // The server's text is returned as InvalidInput; the connection is dropped with `client` on
    // return.
    return IoError(IoErrorKind::InvalidInput, err->text);
  }
  return Ok();
}

Result<DbClient> PostgresInstance::reconcile() {
  // When the configured login already works, nothing is created or granted here; the caller still
  // ensures PostGIS on that connection.
  if (auto configured = connect_db(); configured.ok()) return configured;

  auto conn = connect_as_default_client();
  if (!conn.ok()) return conn.error();
  DbClient& client = *conn;

  // Each step's failure is logged under its own label and returned as InvalidInput with the
  // server's or helper's text.
  auto fail = [&](const char* what, const std::string& text) -> IoError {
    log::error(kTarget, "{} {}", what, text);
    return IoError(IoErrorKind::InvalidInput, text);
  };

  QueryResult lookup;
  // The role name travels as parameter $1 rather than in the SQL text; `lookup.rows > 0` then
  // means the role exists.
  if (auto err = client.exec("SELECT 1 FROM pg_roles WHERE rolname = $1;", {config_.dbuser}, &lookup))
    return fail("get user error", err->text);

  auto user_ident = client.quote_identifier(config_.dbuser);
  if (!user_ident) return fail("get user error", client.last_error());
  // The server only ever sees the SCRAM verifier, so no log of it can hold the password.
  auto verifier = client.password_verifier(config_.dbpassword, config_.dbuser);
  // The label depends on the lookup: with 1 row the failure is reported as updating a password,
  // with 0 as creating the user.
  if (!verifier) return fail(lookup.rows > 0 ? "update user password error" : "create user error", client.last_error());
  auto verifier_literal = client.quote_literal(*verifier);
  if (!verifier_literal) return fail("update user password error", client.last_error());

  if (lookup.rows > 0) {
    QueryResult altered;
    if (auto err = client.exec("ALTER USER " + *user_ident + " WITH PASSWORD " + *verifier_literal + ";", {}, &altered))
      return fail("update user password error", err->text);
    log::trace(kTarget, "updated {} role with name={}", altered.affected, config_.dbuser);
  } else {
    if (auto err = client.simple_query("CREATE ROLE " + *user_ident + " WITH SUPERUSER LOGIN PASSWORD " +
                                       *verifier_literal + ";")) {
      // A role made between the lookup and this statement answers already-exists; that counts as
      // done, and its password is left as it was.
      if (!is_already_exists_error(*err)) return fail("create user error", err->text);
      log::trace(kTarget, "role {} already exists", config_.dbuser);
    } else {
      log::trace(kTarget, "create {} role with name={}", 1, config_.dbuser);
    }
  }

  auto db_ident = client.quote_identifier(config_.dbname);
  if (!db_ident) return fail("create database error", client.last_error());
  if (auto err = client.simple_query("CREATE DATABASE " + *db_ident + ";")) {
    // SQLSTATE 42P04 (duplicate database) lets a rerun pass this step.
    if (!is_already_exists_error(*err)) return fail("create database error", err->text);
    log::trace(kTarget, "database {} already exists", config_.dbname);
  } else {
    log::trace(kTarget, "create {} database with name={}", 1, config_.dbname);
  }

  // The grant is issued on every run, whether the role and database were just made or already
  // there.
  if (auto err = client.simple_query("GRANT ALL PRIVILEGES ON DATABASE " + *db_ident + " TO " + *user_ident + ";"))
    return fail("user privilege update error", err->text);
  log::trace(kTarget, "update privilege for user {} in database={}", config_.dbuser, config_.dbname);

  // This runs on the connection to "postgres"; the configured database gets its extension in
  // reconfigure.
  if (auto err = create_postgis(client)) return fail("extension create error", err->text);

  // The default-client connection is closed before the configured login is tried again with the
  // new role and database.
  client.close();
  auto configured = connect_db();
  if (!configured.ok()) return IoError(IoErrorKind::NotConnected, "failed to reconfigure database");
  // The temporary password file is removed only after the configured login is proven, so any
  // earlier failure leaves it for the next attempt.
  ORVIK_TRY(remove_temp_password_file());
  return configured;
}

}  // namespace orvik::postgresql
