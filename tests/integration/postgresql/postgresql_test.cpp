// The manager end to end with the real PostgreSQL + PostGIS package from a local repository: each test has
// its own root, platform directory and port, and stops every server it started (also on failure).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "postgresql/manager.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/repository.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::postgresql;
using namespace orvik::testing;
namespace fs = std::filesystem;
namespace proc = orvik::platform::process;

namespace {

const char* kPackage = "postgresql-14.10-postgis-3.4.2.tar.gz";

std::optional<pid_t> postmaster_pid(const fs::path& db_dir) {
  std::string text = read_text(db_dir / "postmaster.pid");
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
}

uid_t uid_of_process(pid_t pid) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nUid:\t");
  return at == std::string::npos ? static_cast<uid_t>(-1) : static_cast<uid_t>(std::stoul(status.substr(at + 6)));
}

orvikconfig::PostgresConfig make_config(int port, std::string user, std::string password, std::string db) {
  orvikconfig::PostgresConfig c;
  c.dbhost = "127.0.0.1";
  c.dbport = port;
  c.dbuser = std::move(user);
  c.dbpassword = std::move(password);
  c.dbname = std::move(db);
  return c;
}

Result<DbClient> login(const orvikconfig::PostgresConfig& c, const std::string& db) {
  return DbClient::connect(ConnectParams{"127.0.0.1", c.dbport, c.dbuser, c.dbpassword, db, std::chrono::seconds(10)});
}

int rows(DbClient& client, const std::string& sql, const std::vector<std::string>& params = {}) {
  QueryResult r;
  auto err = client.exec(sql, params, &r);
  EXPECT_FALSE(err.has_value()) << sql << ": " << (err ? err->text : "");
  return err ? -1 : r.rows;
}

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    const auto& r_ = (expr);                                              \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << (r_.ok() ? "" : r_.error().text()); \
  } while (0)

class PostgresEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::testing::copy_shipped_conf(root.path());
    ASSERT_TRUE(repository.ok());
  }
  void TearDown() override { guards.clear(); }

  std::unique_ptr<PostgresInstance> manager(const orvikconfig::PostgresConfig& config) {
    auto pg = std::make_unique<PostgresInstance>(root.path(), config);
    guards.push_back(std::make_unique<ClusterGuard>(pg->assets_dir() / "bin/pg_ctl", pg->db_dir()));
    return pg;
  }

  TempRoot root;
  PackageRepository repository{root.path()};
  orvik::testing::RepoServer* server = &repository.server();
  std::vector<std::unique_ptr<ClusterGuard>> guards;
};

}  // namespace

// Started by root, the server runs as the service account and owns its cluster.
// Without its exchange program a connection is an error that names the program and what puts it in place
// (installed programs find it beside them only).
TEST(DbClientStart, AMissingExchangeNamesWhatPutsItInPlace) {
  TempRoot tp;
  ConnectParams params{"127.0.0.1", free_port(), "u", "p", "postgres"};
  params.helper = tp.base() / "orvik_pq_exchange";
  auto client = DbClient::connect(params);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(client.error().text(), "the database exchange " + quoted_form(params.helper) +
                                       " is missing: orvik_bus runs it from its own directory, where the build and "
                                       "the client's bundle put it");
}

TEST_F(PostgresEndToEnd, TheServerRunsAsTheServiceAccountAndOwnsItsCluster) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto pg = manager(make_config(free_port(), "orvik_admin", "Str0ng-pass", "orvikdb"));
  ASSERT_OK(pg->reinitialized(false, false));
  EXPECT_EQ(owner_of(pg->db_dir()), service_account_uid());
  EXPECT_EQ(owner_of(pg->socket_dir()), service_account_uid());
  ASSERT_OK(pg->start());
  auto pid = postmaster_pid(pg->db_dir());
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(uid_of_process(*pid), service_account_uid());
  ASSERT_OK(pg->stop());
}

TEST_F(PostgresEndToEnd, InstallStartReconcileStopReinitializeUninstall) {
  const auto cfg = make_config(free_port(), "orvik_admin", "Str0ng-pass", "orvikdb");
  auto pg = manager(cfg);
  log::Capture cap;

  EXPECT_EQ(pg->check_status(), ComponentState::Uninitialized);
  ASSERT_OK(pg->reinitialized(false, false));
  EXPECT_EQ(pg->state(), ComponentState::Initialized);
  EXPECT_TRUE(fs::exists(pg->db_dir() / "PG_VERSION"));
  EXPECT_TRUE(fs::exists(pg->assets_dir() / "bin/vcruntime140.dll"));
  ASSERT_TRUE(pg->temp_password().has_value());
  const std::string generated = *pg->temp_password();
  EXPECT_EQ(read_text(pg->password_file()), generated);
  EXPECT_EQ(mode_of(pg->password_file()), 0600);
  EXPECT_EQ(mode_of(pg->db_dir()), 0700);
  std::string conf = read_text(pg->db_dir() / "postgresql.conf");
  EXPECT_NE(conf.find("port = " + std::to_string(cfg.dbport) + "\n"), std::string::npos);
  EXPECT_EQ(pg->check_status(), ComponentState::Stopped);  // a cluster, but nothing answers

  cap.clear();
  ASSERT_OK(pg->start());
  EXPECT_EQ(pg->state(), ComponentState::Running);
  // A fresh cluster: the superuser exists, so its password is replaced by the configured one.
  EXPECT_TRUE(cap.contains(log::Level::Trace, "updated 0 role with name=orvik_admin")) << cap.all_text();
  EXPECT_TRUE(cap.contains(log::Level::Trace, "create 1 database with name=orvikdb"));
  EXPECT_FALSE(fs::exists(pg->password_file()));
  EXPECT_FALSE(pg->temp_password().has_value());
  auto pid = postmaster_pid(pg->db_dir());
  ASSERT_TRUE(pid.has_value());

  {
    auto client = login(cfg, "orvikdb");
    ASSERT_OK(client);
    EXPECT_EQ(rows(*client, "SELECT postgis_full_version();"), 1);
    EXPECT_EQ(rows(*client, "SELECT 1 FROM pg_roles WHERE rolname = $1 AND rolsuper AND rolcanlogin;",
                   {"orvik_admin"}), 1);
    // Stored as a SCRAM verifier.
    EXPECT_EQ(rows(*client, "SELECT 1 FROM pg_authid WHERE rolname = $1 AND rolpassword LIKE 'SCRAM-SHA-256$%';",
                   {"orvik_admin"}), 1);
    auto in_postgres = login(cfg, "postgres");
    ASSERT_OK(in_postgres);
    EXPECT_EQ(rows(*in_postgres, "SELECT postgis_full_version();"), 1);
  }
  for (const std::string& wrong : {std::string("wrong"), generated, std::string("")}) {
    auto bad = login(make_config(cfg.dbport, cfg.dbuser, wrong, cfg.dbname), "orvikdb");
    ASSERT_FALSE(bad.ok()) << wrong;
    EXPECT_EQ(bad.error().kind, IoErrorKind::NotConnected);
  }

  EXPECT_EQ(pg->check_status(), ComponentState::Running);
  auto logs = pg->logs();
  ASSERT_OK(logs);
  EXPECT_NE(logs->find("database system is ready to accept connections"), std::string::npos) << *logs;
  EXPECT_NE(logs->find("password authentication failed"), std::string::npos);
  for (const std::string& secret : {cfg.dbpassword, generated}) {
    EXPECT_EQ(logs->find(secret), std::string::npos) << "server log holds a password";
    EXPECT_EQ(cap.all_text().find(secret), std::string::npos) << "our log holds a password";
  }

  auto refused = pg->reinitialized(false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "service is running; pass --force to reinit");
  EXPECT_EQ(pg->state(), ComponentState::Running);
  EXPECT_TRUE(proc::process_running(*pid));

  ASSERT_OK(pg->stop());
  EXPECT_EQ(pg->state(), ComponentState::Stopped);
  EXPECT_FALSE(fs::exists(pg->db_dir() / "postmaster.pid"));
  EXPECT_EQ(pg->check_status(), ComponentState::Stopped);

  // Credentials already valid: the start runs no reconciliation statement.
  cap.clear();
  ASSERT_OK(pg->start());
  EXPECT_EQ(pg->state(), ComponentState::Running);
  for (auto s : {"updated ", "create ", "already exists", "update privilege", "postgis extension created", "error"})
    EXPECT_EQ(cap.all_text().find(s), std::string::npos) << s << " in\n" << cap.all_text();

  // Forced, keeping the old cluster as a backup.
  ASSERT_OK(pg->reinitialized(true, false));
  EXPECT_EQ(pg->state(), ComponentState::Initialized);
  EXPECT_FALSE(proc::process_running(*pid));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(pg->runtime_dir())) {
    if (e.path().filename().string().rfind("db.bak.", 0) == 0) {
      ++backups;
      EXPECT_TRUE(fs::exists(e.path() / "PG_VERSION"));
    }
  }
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(fs::exists(pg->password_file()));
  EXPECT_EQ(server->requests(std::string("/windows/postgresql/") + kPackage), 1);  // the cached copy was reused

  ASSERT_OK(pg->uninstall());
  EXPECT_EQ(pg->state(), ComponentState::Uninitialized);
  EXPECT_FALSE(fs::exists(pg->db_dir()));
  EXPECT_TRUE(fs::exists(pg->assets_dir() / "bin/initdb"));
}

// The most resident memory this process has had so far (VmHWM), KiB.
long peak_kib() {
  const std::string status = read_text("/proc/self/status");
  const size_t at = status.find("\nVmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 7));
}

// Sets this process's peak (VmHWM) to what it holds now: a later peak is what came after.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every exchange of the client is bounded by the bytes it is answered and by a deadline for the whole of it:
// a listener answering an error message that never ends (no NUL) ends the connection at the cap, and so do a
// statement's answer past the cap and a statement past its limit, on our real server.
TEST_F(PostgresEndToEnd, EveryExchangeIsBounded) {
  {
    SCOPED_TRACE("an endless error message at the login");
    const std::uint16_t port = free_port();
    AnsweringListener flood(port, "E" + std::string(std::size_t{64} << 20, 'x'));
    ASSERT_TRUE(flood.ok());
    reset_peak();  // the answer's copies made above count no more
    const long before = peak_kib();
    auto client = DbClient::connect(ConnectParams{"127.0.0.1", port, "u", "p", "postgres",
                                                  std::chrono::seconds(600)});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(client.error().text(), "the server's answer passed 1 MiB");
    EXPECT_LT(peak_kib() - before, 32 * 1024);
  }

  const auto cfg = make_config(free_port(), "orvik_admin", "Str0ng-pass", "orvikdb");
  auto pg = manager(cfg);
  ASSERT_OK(pg->reinitialized(false, false));
  ASSERT_OK(pg->start());
  auto connect = [&] {
    return DbClient::connect(ConnectParams{"127.0.0.1", cfg.dbport, cfg.dbuser, cfg.dbpassword, cfg.dbname,
                                           std::chrono::seconds(10), std::chrono::seconds(1)});
  };
  struct Case {
    const char* what;
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases{
      {"an answer past the cap", "SELECT repeat('x', 2000000);",
       "the server's answer passed 1 MiB"},
      {"a statement past its limit", "SELECT pg_sleep(60);", "the statement did not finish within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect();
    ASSERT_OK(client);
    EXPECT_EQ(rows(*client, "SELECT repeat('x', 1000);"), 1);  // within the bounds
    auto err = client->simple_query(c.sql);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, c.error);
    EXPECT_FALSE(client->connected()) << "the connection outlived a cut exchange";
  }
  ASSERT_OK(pg->stop());
}

TEST_F(PostgresEndToEnd, HostileCredentialsAreData) {
  // The server refuses " $ ' \ in a superuser's name (refused up front); the rest is fair game.
  const std::string user = "Odd User; DROP ROLE x; host=127.0.0.2 dbname=postgres";
  const std::string password = "p'a\"ss word host=10.0.0.1 \\ dbname=postgres";
  const std::string db = "My \"DB\"; DROP DATABASE postgres; host=nowhere dbname=postgres";
  const auto cfg = make_config(free_port(), user, password, db);
  auto pg = manager(cfg);
  log::Capture cap;
  ASSERT_OK(pg->reinitialized(false, true));
  ASSERT_OK(pg->start());
  EXPECT_EQ(pg->check_status(), ComponentState::Running);

  auto client = login(cfg, db);
  ASSERT_OK(client);
  EXPECT_EQ(rows(*client, "SELECT 1 WHERE current_user = $1 AND current_database() = $2;", {user, db}), 1);
  // Exactly one role and the three databases: nothing was split, dropped or created on the side.
  EXPECT_EQ(rows(*client, "SELECT 1 FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%';"), 1);
  EXPECT_EQ(rows(*client, "SELECT 1 FROM pg_database WHERE datname IN ('postgres', 'template0', 'template1', $1);",
                 {db}), 4);
  EXPECT_EQ(rows(*client, "SELECT 1 FROM pg_database;"), 4);
  EXPECT_EQ(rows(*client, "SELECT postgis_full_version();"), 1);

  auto logs = pg->logs();
  ASSERT_OK(logs);
  EXPECT_EQ(logs->find(password), std::string::npos);
  EXPECT_EQ(cap.all_text().find(password), std::string::npos);

  // What the server says is data too: its error text shows escaped and bounded.
  auto raised = client->simple_query(
      "DO $$BEGIN RAISE EXCEPTION '%', E'\\r\\x1b[2K\\n1999-12-31 forged' || repeat('x', 100000); END$$;");
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->text.rfind(R"(db error: ERROR: \r\u{1b}[2K\n1999-12-31 forgedxxx)", 0), 0u)
      << raised->text.substr(0, 200);
  EXPECT_LE(raised->text.size(), 2 * orvik::kLoggedTextLimit);
  ASSERT_OK(pg->stop());
}

TEST_F(PostgresEndToEnd, ModifiedUserNeedsAReinitialization) {
  const auto first = make_config(free_port(), "first_user", "First-pass1", "orvikdb");
  auto pg = manager(first);
  ASSERT_OK(pg->reinitialized(false, false));
  ASSERT_OK(pg->start());

  auto second = first;
  second.dbuser = "second_user";
  second.dbpassword = "Second-pass2";
  pg->update_configuration(second);
  // The server runs, but the configured login fails.
  EXPECT_EQ(pg->check_status(), ComponentState::Stopped);
  const auto pid = postmaster_pid(pg->db_dir());
  ASSERT_TRUE(pid.has_value());
  auto st = pg->start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotConnected);
  EXPECT_NE(st.error().text().find("runs but the configured login fails"), std::string::npos) << st.error().text();
  EXPECT_EQ(pg->state(), ComponentState::Stopped);
  // A start never stops the server that ran before it.
  EXPECT_TRUE(proc::process_running(*pid));
  EXPECT_EQ(postmaster_pid(pg->db_dir()), pid);

  // Its cluster is not moved aside under it unless forced.
  auto refused = pg->reinitialized(false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "service is running; pass --force to reinit");
  EXPECT_TRUE(proc::process_running(*pid));
  EXPECT_TRUE(fs::exists(pg->db_dir() / "PG_VERSION"));
  // The stop ends it although the recorded state is Stopped, and answers once it has ended.
  ASSERT_EQ(pg->state(), ComponentState::Stopped);
  ASSERT_OK(pg->stop());
  EXPECT_FALSE(proc::process_running(*pid));
  EXPECT_EQ(pg->state(), ComponentState::Stopped);

  // A new cluster made for the new user; the old one stays as a backup.
  ASSERT_OK(pg->reinitialized(false, false));
  ASSERT_OK(pg->start());
  auto client = login(second, "orvikdb");
  ASSERT_OK(client);
  EXPECT_EQ(rows(*client, "SELECT 1 FROM pg_roles WHERE rolname = $1;", {"first_user"}), 0);
  EXPECT_FALSE(login(first, "orvikdb").ok());
  ASSERT_OK(pg->stop());
}

TEST_F(PostgresEndToEnd, BrokenPackagesLeaveNothingInstalled) {
  const auto cfg = make_config(free_port(), "u", "p", "d");
  {
    server->set_fault(orvik::testing::RepoServer::Fault::WrongChecksum, ".checksum");
    auto pg = manager(cfg);
    auto st = pg->reinitialized(false, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(pg->state(), ComponentState::Uninitialized);
    EXPECT_FALSE(fs::exists(pg->assets_dir()));
    server->set_fault(orvik::testing::RepoServer::Fault::None);
  }
  // A package whose checksum matches but which is no archive.
  const fs::path repo = root.base() / "broken-packages";
  const std::string garbage = "this is not a gzip-compressed tar archive\n";
  write_text(repo / "windows/postgresql" / kPackage, garbage);
  orvik::testing::add_checksum(repo / "windows/postgresql" / kPackage);
  PackageRepository bad_repo(root.path(), repo);
  ASSERT_TRUE(bad_repo.ok());
  fs::remove_all(root.path() / "tmp");
  fs::create_directories(root.path() / "tmp");
  auto pg = manager(cfg);
  auto st = pg->reinitialized(false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(pg->state(), ComponentState::Uninitialized);
  EXPECT_FALSE(fs::exists(pg->assets_dir()));
  EXPECT_EQ(pg->check_status(), ComponentState::Uninitialized);
}
