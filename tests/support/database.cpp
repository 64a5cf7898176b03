/*
 * Runs a throwaway PostgreSQL for tests and manages login roles on it. TestDatabase picks a free
 * port and a fixed superuser, hands them to PostgresInstance as a configuration section, and arms
 * a ClusterGuard on the cluster directory so the server is stopped when the object goes. start
 * then reinitializes and starts the server. Each role helper opens its own superuser connection
 * and sends one statement built by on_role.
 */
#include "support/database.h"

#include "support/ports.h"

namespace orvik::testing {
namespace {

using postgresql::ConnectParams;
using postgresql::DbClient;

// free_port is only known to be free when asked; the server binds it later, in start.
postgresql::ConnectParams superuser_on_free_port(const std::string& dbname) {
  return ConnectParams{.host = "127.0.0.1", .port = free_port(), .user = "orvik_test_admin",
                       .password = "Adm1n-test-pass", .dbname = dbname};
}

orvikconfig::PostgresConfig section_of(const ConnectParams& p) {
  orvikconfig::PostgresConfig c;
  c.dbhost = p.host;
  c.dbport = p.port;
  c.dbuser = p.user;
  c.dbpassword = p.password;
  c.dbname = p.dbname;
  return c;
}

// One statement on the role: `sql_before` + the quoted role name + `sql_after`, where a password, when
// given, is appended as the quoted SCRAM verifier.
::testing::AssertionResult on_role(const ConnectParams& superuser, const std::string& role, const std::string& sql_before,
                                   const std::string& sql_after, const std::string* password) {
  auto client = DbClient::connect(superuser);
  if (!client.ok()) return ::testing::AssertionFailure() << "connect: " << client.error().message;
  auto ident = client->quote_identifier(role);
  if (!ident) return ::testing::AssertionFailure() << client->last_error();
  // The server's client quotes the identifier, so any role name forms a single token, e.g. CREATE
  // ROLE "app" LOGIN PASSWORD followed by the quoted verifier.
  std::string sql = sql_before + *ident + sql_after;
  if (password) {
    auto verifier = client->password_verifier(*password, role);
    // The plaintext password never enters the SQL; only the verifier computed by the client does,
    // quoted as a literal. A failure at either step ends with the client's last error.
    auto literal = verifier ? client->quote_literal(*verifier) : std::nullopt;
    if (!literal) return ::testing::AssertionFailure() << client->last_error();
    sql += " " + *literal;
  }
  if (auto err = client->simple_query(sql)) return ::testing::AssertionFailure() << sql_before << role << ": " << err->text;
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult create_login(const ConnectParams& superuser, const std::string& role,
                                        const std::string& password) {
  return on_role(superuser, role, "CREATE ROLE ", " LOGIN PASSWORD", &password);
}

::testing::AssertionResult change_password(const ConnectParams& superuser, const std::string& role,
                                           const std::string& password) {
  return on_role(superuser, role, "ALTER ROLE ", " PASSWORD", &password);
}

::testing::AssertionResult drop_login(const ConnectParams& superuser, const std::string& role) {
  return on_role(superuser, role, "DROP ROLE ", "", nullptr);
}

// Members are initialized in declaration order: superuser_ first, because pg_ is configured from
// it, and guard_ last, because it takes pg_'s paths.
TestDatabase::TestDatabase(const std::filesystem::path& root, const std::string& dbname)
    : superuser_(superuser_on_free_port(dbname)),
      pg_(root, section_of(superuser_)),
      guard_(pg_.assets_dir() / "bin/pg_ctl", pg_.db_dir()) {}

::testing::AssertionResult TestDatabase::start() {
  Status st = pg_.reinitialized(false, true);
  if (st.ok()) st = pg_.start();
  // A failed reinitialization skips the start, and either error is reported the same way.
  if (!st.ok()) return ::testing::AssertionFailure() << "database: " << st.error().message;
  return ::testing::AssertionSuccess();
}

}  // namespace orvik::testing
