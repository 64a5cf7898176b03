// The manager against fake PostgreSQL programs (shell scripts): probes, the initdb call, the password
// file, configuration files and the decisions that need no running server.
#include <gtest/gtest.h>
#include <pwd.h>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "component/state.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "postgresql/manager.h"
#include "support/env.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::postgresql;
using namespace orvik::testing;
namespace fs = std::filesystem;

namespace {

// Builds a section where only the port and the superuser vary. The host, password and database
// name are fixed literals, so later tests can search files and logs for "orvik_user",
// "s3cret-Pass" and "orvikdb" and show that none of them leaked.
orvikconfig::PostgresConfig config_with(int port, std::string user = "orvik_user") {
  orvikconfig::PostgresConfig c;
  c.dbhost = "127.0.0.1";
  c.dbport = port;
  c.dbuser = std::move(user);
  c.dbpassword = "s3cret-Pass";
  c.dbname = "orvikdb";
  return c;
}

// Selects the Linux code path. Tests that pass no options get the instance's own default kind,
// which PathsAndBuiltInSection shows is Windows.
PostgresOptions linux_kind() {
  PostgresOptions o;
  o.os = SupportedOsType::Linux;
  return o;
}

// Lays out a package under a fresh root: shell scripts in assets/postgresql/bin, an empty lib
// directory, an empty database directory, and a record directory the scripts write into. A test
// reads the record back to see what a program received. Scripts that take arguments end early on a
// run with no arguments, so such a run never writes or overwrites a record.
class FakePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = root.path() / "record";
    fs::create_directories(rec);
    ::chmod(rec.c_str(), 0777);  // the fakes may run as the service account
    bin = root.path() / "assets/postgresql/bin";
    fs::create_directories(root.path() / "assets/postgresql/lib");
    fs::create_directories(root.path() / "runtime/postgresql/db");
    // Each argument goes on its own line in initdb.args, so a test can compare the exact argument
    // list. The two output lines give a failure message something to quote, and INITDB_STATUS,
    // when set in the environment, picks the exit status.
    fake("initdb",
         "[ $# -eq 0 ] && exit 1\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + rec.string() + "/initdb.args\n"
         "echo initdb-out; echo initdb-err >&2; exit ${INITDB_STATUS:-0}\n");
    // psql and pg_ctl only have to be present and startable for prepare to pass; they answer every
    // call with a failing status.
    fake("psql", "exit 2\n");
    fake("pg_ctl", "exit 1\n");
    // Only postgres -V succeeds, printing a version line. The version check in windows_prepare
    // relies on this, and PostgresVersionFailureComesAfterThePasswordFile replaces the script to
    // make that check fail.
    fake("postgres", "[ \"$1\" = -V ] && { echo 'postgres (PostgreSQL) 15'; exit 0; }\nexit 1\n");
  }
  // Writes or replaces one script in bin. The mode defaults to 0755; 0644 gives a program that is
  // present but cannot be started.
  void fake(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    write_script(bin / name, body, mode);
  }

  TempRoot root;
  fs::path rec, bin;
};

}  // namespace

// Given only a base directory, the instance takes the built-in section and the Windows kind and
// derives every path from the base. The last check shows that construction creates nothing on
// disk.
TEST(PostgresInstanceNew, PathsAndBuiltInSection) {
  PostgresInstance pg("/srv/orvik");
  EXPECT_EQ(pg.assets_dir(), fs::path("/srv/orvik/assets/postgresql"));
  EXPECT_EQ(pg.db_dir(), fs::path("/srv/orvik/runtime/postgresql/db"));
  EXPECT_EQ(pg.runtime_dir(), fs::path("/srv/orvik/runtime/postgresql"));
  EXPECT_EQ(pg.base_dir(), fs::path("/srv/orvik"));
  EXPECT_EQ(pg.package_name(), "postgresql-14.10-postgis-3.4.2.tar.gz");
  EXPECT_EQ(pg.os(), SupportedOsType::Windows);
  EXPECT_EQ(pg.state(), ComponentState::Uninitialized);
  EXPECT_FALSE(pg.temp_password().has_value());
  EXPECT_EQ(pg.config().dbhost, "127.0.0.1");
  EXPECT_EQ(pg.config().dbport, 5550);
  EXPECT_EQ(pg.config().dbuser, settings::kDefaultDbUser);
  EXPECT_EQ(pg.config().dbpassword, settings::kDefaultDbPassword);
  EXPECT_EQ(pg.config().dbname, settings::kDefaultDbName);
  EXPECT_FALSE(fs::exists("/srv/orvik/runtime"));
}

TEST_F(FakePackage, WindowsPrepareHandsEveryUserToInitdbUnchanged) {
  // The names carry spaces, shell metacharacters, and text shaped like an initdb option or a
  // connection keyword. Each must reach initdb as one argument, exactly as given, never split or
  // reinterpreted.
  for (std::string user : {"plain", "with space", "MiXed Case", "a&b;c", "--pwfile=/etc/passwd", "host=evil x"}) {
    SCOPED_TRACE(user);
    // The previous name's record is removed, so each pass reads only its own initdb run.
    fs::remove(rec / "initdb.args");
    PostgresInstance pg(root.path(), config_with(5550, user));
    log::Capture cap;
    auto st = pg.windows_prepare();
    ASSERT_TRUE(st.ok()) << st.error().text();
    fs::path pwfile = pg.runtime_dir() / "temp_passwd.pass";
    // The cluster is made beside the database directory and renamed into its place.
    const std::string args = read_text(rec / "initdb.args");
    // The record begins "-D\n", so the directory initdb was asked to create starts at offset 3 and
    // ends before the next line end. For "-D\n/r/x\n--username=u" this gives "/r/x".
    const fs::path made = args.substr(3, args.find('\n', 3) - 3);
    EXPECT_EQ(made.parent_path(), pg.runtime_dir());
    // The staged name must have the sibling form of the database directory. After prepare returns,
    // it is gone and the database directory exists, which shows it was renamed into place.
    EXPECT_TRUE(is_temp_sibling_of(made.filename().native(), pg.db_dir(), TempSibling::Staged)) << made;
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_directory(pg.db_dir()));
    // The whole list fixes the order -D, directory, --username, --pwfile. A user spelled
    // "--pwfile=/etc/passwd" appears only inside the --username argument.
    EXPECT_EQ(args, "-D\n" + made.string() + "\n--username=" + user + "\n--pwfile=" + pwfile.string() + "\n");
    ASSERT_TRUE(pg.temp_password().has_value());
    // The file holds exactly the generated password with no line end: 16 characters, readable by
    // its owner only (0600).
    EXPECT_EQ(read_text(pwfile), *pg.temp_password());
    EXPECT_EQ(pg.temp_password()->size(), 16u);
    EXPECT_EQ(mode_of(pwfile), 0600);
    // Neither the success line nor any other captured log line may contain the password.
    EXPECT_FALSE(cap.all_text().find(*pg.temp_password()) != std::string::npos) << "password logged in clear";
    EXPECT_TRUE(cap.contains(log::Level::Trace, "Successfully initialized PostgreSQL database at location " +
                                                    quoted_form(pg.db_dir())));
  }
}

// Started by root, initdb runs as the service account, which must be able to read the password file.
TEST_F(FakePackage, ThePasswordFileBelongsToTheServiceAccount) {
  // The ownership check needs initdb to run under another account; where that cannot happen, the
  // test is skipped and reports the reason.
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  PostgresInstance pg(root.path(), config_with(5550));
  auto st = pg.windows_prepare();
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(owner_of(pg.runtime_dir() / "temp_passwd.pass"), service_account_uid());
}

TEST_F(FakePackage, InitdbFailureQuotesStatusAndBothOutputs) {
  // This initdb passes the no-argument run with status 0 but fails its real run with status 3, so
  // the failure comes from initdb itself and not from a probe.
  fake("initdb", "[ $# -eq 0 ] && exit 0\necho initdb-out; echo initdb-err >&2; exit 3\n");
  PostgresInstance pg(root.path(), config_with(5550));
  auto st = pg.windows_prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Other);
  // Each output on one line, its line ends escaped.
  EXPECT_EQ(st.error().text(), R"(initdb failed (status=exit status: 3) stdout=initdb-out\n stderr=initdb-err\n)");
  // The password file was written before initdb ran, and stays.
  EXPECT_TRUE(fs::exists(pg.password_file()));
}

// An initdb that fails part-way leaves nothing in the database directory that a start or the next prepare
// would take for a cluster; the next prepare runs initdb again.
TEST_F(FakePackage, AHalfMadeClusterNeverTakesTheDatabaseDirectory) {
  // This initdb builds pg_logical and a postgresql.conf inside the directory passed after -D, then
  // fails. Afterwards the database directory must stay empty, and no entry whose name starts with
  // .db may remain in the runtime directory.
  fake("initdb",
       "[ $# -eq 0 ] && exit 0\nmkdir -p \"$2/pg_logical\" && echo port=5432 > \"$2/postgresql.conf\"\nexit 1\n");
  PostgresInstance pg(root.path(), config_with(5550));
  ASSERT_FALSE(pg.windows_prepare().ok());
  EXPECT_TRUE(fs::is_empty(pg.db_dir()));
  for (const auto& e : fs::directory_iterator(pg.runtime_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".db")) << e.path();

  // The second initdb succeeds and overwrites the record with "made". This proves prepare ran
  // initdb again instead of taking the failed attempt for an existing cluster; its pg_logical
  // lands in the database directory after the rename.
  fake("initdb",
       "[ $# -eq 0 ] && exit 0\nmkdir -p \"$2/pg_logical\" && echo made > " + rec.string() + "/initdb.args\n");
  ASSERT_TRUE(pg.windows_prepare().ok());
  EXPECT_EQ(read_text(rec / "initdb.args"), "made\n");
  EXPECT_TRUE(fs::is_directory(pg.db_dir() / "pg_logical"));
}

// The script finds its --pwfile argument, writes a statement carrying the password to stderr and
// the bare password to stdout, then fails. The error text must show the statement with the
// password masked, and neither the text nor the logs may hold the password anywhere.
TEST_F(FakePackage, InitdbOutputNeverShowsTheGeneratedPassword) {
  // initdb echoes a failing statement, password included.
  fake("initdb", "[ $# -eq 0 ] && exit 0\nfor a in \"$@\"; do case \"$a\" in --pwfile=*) f=${a#--pwfile=};; esac; done\n"
                 "echo \"ALTER USER WITH PASSWORD '$(cat \"$f\")'\" >&2; cat \"$f\"; exit 1\n");
  PostgresInstance pg(root.path(), config_with(5550));
  log::Capture cap;
  auto st = pg.windows_prepare();
  ASSERT_FALSE(st.ok());
  // The password was generated and written before initdb ran, so the test can search for it.
  ASSERT_TRUE(pg.temp_password().has_value());
  EXPECT_EQ(st.error().text().find(*pg.temp_password()), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("PASSWORD '********'"), std::string::npos) << st.error().text();
  EXPECT_EQ(cap.all_text().find(*pg.temp_password()), std::string::npos);
}

// Unlike the names accepted earlier, these hold a quote, a dollar sign, a backslash or a line
// break, or are empty. Each is refused as InvalidInput before initdb is started, so no record
// appears.
TEST_F(FakePackage, UsersInitdbCannotTakeAreRefused) {
  for (std::string user : {"a\"b", "o'hara", "a$b", "back\\slash", "line\nbreak", ""}) {
    SCOPED_TRACE(user);
    PostgresInstance pg(root.path(), config_with(5550, user));
    auto st = pg.windows_prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
    // Each test gets its own root, so a record here could only have come from this loop.
    EXPECT_FALSE(fs::exists(rec / "initdb.args"));
  }
}

// Replacing postgres with a script that fails -V shows the order inside windows_prepare: the
// probes pass, the password file is written, the version check fails, and initdb is never reached.
TEST_F(FakePackage, PostgresVersionFailureComesAfterThePasswordFile) {
  fake("postgres", "exit 1\n");
  PostgresInstance pg(root.path(), config_with(5550));
  log::Capture cap;
  auto st = pg.windows_prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Other);
  // The message names postgres.exe, although the program actually run is bin/postgres.
  EXPECT_EQ(st.error().text(), "Attempt to run postgres.exe failed");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "postgres.exe is not executable."));
  EXPECT_TRUE(fs::exists(pg.password_file()));
  EXPECT_FALSE(fs::exists(rec / "initdb.args"));
}

// A program that never ends holds no request: a probe counts it as started, while postgres -V and initdb
// are cut at their limits.
TEST_F(FakePackage, ProgramsThatNeverEndAreCutAtTheirLimits) {
  // All three limits are 200 ms, so each hanging script is cut quickly.
  PostgresOptions quick;
  quick.probe_limit = std::chrono::milliseconds(200);
  quick.version_limit = std::chrono::milliseconds(200);
  quick.initdb_limit = std::chrono::milliseconds(200);
  PostgresInstance pg(root.path(), config_with(5550), quick);
  // Each case names the scripts made to hang and the one run expected to time out.
  struct Case {
    std::vector<const char*> hanging;
    const char* cut;  // the run that ends in TimedOut
  } cases[] = {{{"initdb", "psql", "pg_ctl"}, "initdb"}, {{"postgres"}, "postgres"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // Hanging scripts stay in place across cases. In the second case initdb still hangs, yet
    // postgres is the one named, because the version check runs before initdb and is cut first.
    for (const char* name : c.hanging) fake(name, "exec sleep 30\n");
    auto st = pg.windows_prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut) << st.error().text();
    EXPECT_NE(st.error().text().find(quoted_text((bin / c.cut).string()) + " did not finish within 200ms"),
              std::string::npos)
        << st.error().text();
    EXPECT_TRUE(fs::exists(pg.password_file()));  // every probe passed
  }
}

// A pg_logical directory on its own makes the database directory count as a cluster. initdb is
// skipped both times, yet each prepare writes a fresh password, and the file holds the latest one.
TEST_F(FakePackage, ExistingClusterSkipsInitdbButGetsANewPassword) {
  fs::create_directories(root.path() / "runtime/postgresql/db/pg_logical");
  PostgresInstance pg(root.path(), config_with(5550));
  ASSERT_TRUE(pg.windows_prepare().ok());
  std::string first = *pg.temp_password();
  ASSERT_TRUE(pg.windows_prepare().ok());
  EXPECT_NE(*pg.temp_password(), first);
  EXPECT_EQ(read_text(pg.password_file()), *pg.temp_password());
  EXPECT_FALSE(fs::exists(rec / "initdb.args"));
}

TEST_F(FakePackage, MissingOrUnstartablePrograms) {
  {
    // With initdb gone, prepare stops with NotFound before writing the password file, and the
    // status check reports Uninitialized.
    fs::remove(bin / "initdb");
    PostgresInstance pg(root.path(), config_with(5550));
    auto st = pg.windows_prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(st.error().text(), "Asset not found at location " + (bin / "initdb").string());
    EXPECT_FALSE(fs::exists(pg.password_file()));
    EXPECT_EQ(pg.check_status(), ComponentState::Uninitialized);
  }
  {
    // Present but not executable: the probe cannot start it.
    fake("initdb", "exit 0\n", fs::perms(0644));
    PostgresInstance pg(root.path(), config_with(5550));
    log::Capture cap;
    auto st = pg.windows_prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "Attempt to run initdb failed");
    EXPECT_TRUE(cap.contains(log::Level::Warn, "initdb is not executable."));
    // Even with a postgresql.conf present, an unstartable program keeps the status at
    // Uninitialized.
    write_text(pg.db_dir() / "postgresql.conf", "x");
    EXPECT_EQ(pg.check_status(), ComponentState::Uninitialized);
  }
}

// A free port ensures nothing answers there. The three checks trace the decision: with no
// postgresql.conf the result is Initialized and no login is tried; with the file, an unanswered
// port gives Stopped; once psql is missing the result is Uninitialized whatever the files say.
TEST_F(FakePackage, StatusDecisions) {
  const int port = free_port();
  PostgresInstance pg(root.path(), config_with(port));
  EXPECT_EQ(pg.check_status(), ComponentState::Initialized);  // no postgresql.conf: no login tried
  write_text(pg.db_dir() / "postgresql.conf", "port = 1\n");
  EXPECT_EQ(pg.check_status(), ComponentState::Stopped);      // nothing answers the port
  fs::remove(bin / "psql");
  EXPECT_EQ(pg.check_status(), ComponentState::Uninitialized);
}

// A section can come unjudged (the file taken at start-up): no login hands the exchange a value past its
// bound. Each refuses it first, naming the field and the bound, and a status check answers that refusal
// rather than a state.
TEST_F(FakePackage, LoginsRefuseValuesPastTheirBounds) {
  // The configuration file lets the status check go as far as a login, so the length refusal is
  // what stops it.
  write_text(root.path() / "runtime/postgresql/db/postgresql.conf", "port = 1\n");
  struct Case {
    std::string field;
    // A pointer to member lets one loop set whichever field a case names.
    std::string orvikconfig::PostgresConfig::*member;
    std::size_t length;
    std::string refusal;
  };
  using C = orvikconfig::PostgresConfig;
  // The bounds are 4096 bytes for the password, 63 for the user and the database name, and 253 for
  // the host. The user and host values sit one byte past their bounds, while 300000 bytes tests a
  // value far past.
  const Case cases[] = {
      {"dbpassword", &C::dbpassword, 300000, "postgres: dbpassword is longer than 4096 bytes"},
      {"dbuser", &C::dbuser, 64, "postgres: dbuser is longer than 63 bytes"},
      {"dbname", &C::dbname, 300000, "postgres: dbname is longer than 63 bytes"},
      {"dbhost", &C::dbhost, 254, "postgres: dbhost is longer than 253 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    C config = config_with(free_port());
    config.*c.member = std::string(c.length, 'x');
    PostgresInstance pg(root.path(), std::move(config));
    const auto client = pg.connect_db();
    ASSERT_FALSE(client.ok());
    const Status tested = pg.self_test();
    ASSERT_FALSE(tested.ok());
    // connect_db and self_test refuse with the same kind and text, so neither reaches the
    // exchange.
    for (const IoError& refused : {client.error(), tested.error()}) {
      EXPECT_EQ(refused.kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(refused.text(), c.refusal);
    }
    // checked_state turns the status check into a result, so the refusal surfaces as an error. If
    // a state came back instead, its name is printed.
    const auto checked = checked_state([&] { return pg.check_status(); });
    ASSERT_FALSE(checked.ok()) << get_state_string(*checked);
    EXPECT_EQ(checked.error().text(), "the status check could not run: " + c.refusal);
  }
}

// The files initdb wrote are replaced from the shipped templates, with the port, shared memory
// type and socket directory filled in. pg_hba.conf loses its trust line even though its log line
// reports the file as already present, and postgresql.conf ends up readable by its owner only.
TEST_F(FakePackage, PrepareConfigurationsWritesBothFilesOverInitdbs) {
  orvik::testing::copy_shipped_conf(root.path());
  write_text(root.path() / "runtime/postgresql/db/postgresql.conf", "from initdb\n");
  write_text(root.path() / "runtime/postgresql/db/pg_hba.conf", "local all all trust\n");
  PostgresInstance pg(root.path(), config_with(6543));
  log::Capture cap;
  auto st = pg.prepare_configurations();
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string conf = read_text(pg.db_dir() / "postgresql.conf");
  EXPECT_NE(conf.find("port = 6543\n"), std::string::npos);
  EXPECT_NE(conf.find("dynamic_shared_memory_type = posix\n"), std::string::npos);
  EXPECT_NE(conf.find("unix_socket_directories = '" + pg.socket_dir().string() + "'\n"), std::string::npos);
  std::string hba = read_text(pg.db_dir() / "pg_hba.conf");
  EXPECT_EQ(hba.find("trust"), std::string::npos);
  EXPECT_NE(hba.find("admin"), std::string::npos);
  EXPECT_EQ(mode_of(pg.db_dir() / "postgresql.conf"), 0600);
  EXPECT_TRUE(cap.contains(log::Level::Info, "overwriting postgresql.conf (default action)"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "pg_hba.conf has already existed in postgresql/db \"runtime\""));
  // The configured credentials never reach the files.
  for (auto s : {"orvik_user", "s3cret-Pass", "orvikdb"}) {
    EXPECT_EQ(conf.find(s), std::string::npos);
    EXPECT_EQ(hba.find(s), std::string::npos);
  }
}

// Without templates, prepare still succeeds and only traces each missing file. With only the
// pg_hba template removed, postgresql.conf is written, and pg_hba.conf stays absent from the
// fixture's empty database directory.
TEST_F(FakePackage, PrepareConfigurationsMissingTemplates) {
  PostgresInstance pg(root.path(), config_with(6543));
  {
    log::Capture cap;
    ASSERT_TRUE(pg.prepare_configurations().ok());
    EXPECT_TRUE(cap.contains(log::Level::Trace, "postgresql.conf not found at ./conf/postgresql/"));
    EXPECT_TRUE(cap.contains(log::Level::Trace, "pg_hba.conf not found at ./conf/postgresql/"));
  }
  orvik::testing::copy_shipped_conf(root.path());
  fs::remove(root.path() / "conf/postgresql/pg_hba.conf");
  ASSERT_TRUE(pg.prepare_configurations().ok());
  EXPECT_TRUE(fs::exists(pg.db_dir() / "postgresql.conf"));
  EXPECT_FALSE(fs::exists(pg.db_dir() / "pg_hba.conf"));
}

TEST_F(FakePackage, PrepareConfigurationsRefusals) {
  orvik::testing::copy_shipped_conf(root.path());
  write_text(root.path() / "runtime/postgresql/db/postgresql.conf", "keep me\n");
  // Ports outside 1 to 65535 are refused as InvalidInput, and the existing postgresql.conf is left
  // as it was.
  for (int port : {0, -5, 65536}) {
    PostgresInstance pg(root.path(), config_with(port));
    auto st = pg.prepare_configurations();
    ASSERT_FALSE(st.ok()) << port;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(read_text(pg.db_dir() / "postgresql.conf"), "keep me\n");
  }
  // For the Linux kind, prepare_configurations fails as Unsupported.
  PostgresInstance linux_pg(root.path(), config_with(6543), linux_kind());
  auto st = linux_pg.prepare_configurations();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(st.error().text(), "Unsupported OS");

  // With the runtime tree gone, the step fails with NotFound and does not create the tree.
  fs::remove_all(root.path() / "runtime");
  PostgresInstance gone(root.path(), config_with(6543));
  st = gone.prepare_configurations();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
}

TEST_F(FakePackage, LinuxPrepareProbesWithTheLibraryPath) {
  // The psql script records the LD_LIBRARY_PATH it received. linux_prepare must run it with the
  // assets lib directory as the only entry and must create the runtime unix directory. It
  // generates no password and never runs initdb.
  fake("psql", "printf '%s' \"$LD_LIBRARY_PATH\" > " + rec.string() + "/psql.env\nexit 2\n");
  PostgresInstance pg(root.path(), config_with(6543), linux_kind());
  ASSERT_TRUE(pg.linux_prepare().ok());
  EXPECT_TRUE(fs::is_directory(pg.runtime_dir() / "unix"));
  EXPECT_EQ(read_text(rec / "psql.env"), (pg.assets_dir() / "lib").string());
  EXPECT_FALSE(pg.temp_password().has_value());
  EXPECT_FALSE(fs::exists(rec / "initdb.args"));
}

// Without a password file, the configured password is returned and nothing is cached.
TEST_F(FakePackage, CredentialsAndPasswordFile) {
  PostgresInstance pg(root.path(), config_with(6543));
  auto c = pg.get_credentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "s3cret-Pass");
  EXPECT_FALSE(pg.temp_password().has_value());

  // A password file takes precedence over the configuration. Its whole content is returned
  // verbatim and cached as the temporary password.
  write_text(pg.password_file(), "Generated1abc\n", fs::perms(0600));
  c = pg.get_credentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "Generated1abc\n");  // the whole content, line end included
  EXPECT_EQ(pg.temp_password(), std::optional<std::string>("Generated1abc\n"));

  // Removal deletes the file and clears the cache; removing again when no file exists still
  // succeeds.
  ASSERT_TRUE(pg.remove_temp_password_file().ok());
  EXPECT_FALSE(fs::exists(pg.password_file()));
  EXPECT_FALSE(pg.temp_password().has_value());
  ASSERT_TRUE(pg.remove_temp_password_file().ok());  // no file: fine

  // Content holding a 0xFF byte is rejected as InvalidData. self_test then refuses with the same
  // kind instead of connecting.
  write_text(pg.password_file(), "bad\xFF", fs::perms(0600));
  c = pg.get_credentials();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, IoErrorKind::InvalidData);
  auto t = pg.self_test();  // must not connect with it
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, IoErrorKind::InvalidData);
}

// On an empty root: the status check warns about the missing lib directory and reports
// Uninitialized; start fails naming pg_ctl and leaves the state unchanged; logs fail as
// InvalidData; uninstall and stop succeed; self_test reports NotConnected.
TEST(PostgresInstanceFresh, NothingInstalled) {
  TempRoot root;
  PostgresInstance pg(root.path(), config_with(free_port()));
  {
    log::Capture cap;
    EXPECT_EQ(pg.check_status(), ComponentState::Uninitialized);
    EXPECT_TRUE(cap.contains(log::Level::Warn, "\"lib\" directory not found at " +
                                                   quoted_form(pg.assets_dir() / "lib") +
                                                   ". Postgres might not work"));
  }
  auto st = pg.start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("pg_ctl"), std::string::npos) << st.error().text();
  EXPECT_EQ(pg.state(), ComponentState::Uninitialized);

  auto logs = pg.logs();
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(logs.error().text(), "service not started or log files got deleted.");

  ASSERT_TRUE(pg.uninstall().ok());
  EXPECT_EQ(pg.state(), ComponentState::Uninitialized);
  ASSERT_TRUE(pg.stop().ok());  // not running: nothing to do

  auto t = pg.self_test();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, IoErrorKind::NotConnected);
}

TEST(PostgresInstanceFresh, RefusedInputBeforeAnyDownload) {
  TempRoot root;
  // The repository address points at port 1 on the loopback, so a download attempt cannot reach a
  // repository.
  orvik::testing::ScopedEnv no_repository("ORVIK_REPOSITORY_URL", "http://127.0.0.1:1/");
  struct Case {
    fs::path root;
    int port;
    std::string user = "orvik_user";
  };
  // A base path holding a dollar sign and backticks.
  fs::path bad_root = root.path() / "a$HOME`x`";
  fs::create_directories(bad_root);
  // Names initdb or the server refuse for the superuser, and one the server would cut short.
  for (const Case& c : {Case{bad_root, 5550}, Case{root.path(), 0}, Case{root.path(), 70000},
                       Case{root.path(), 5550, "o\"hara"}, Case{root.path(), 5550, "pg_evil"},
                       Case{root.path(), 5550, "public"}, Case{root.path(), 5550, "none"},
                       Case{root.path(), 5550, std::string(64, 'u')}, Case{root.path(), 5550, ""}}) {
    // The cases are a shell-active base path, ports 0 and 70000, and users that hold a quote,
    // carry the pg_ prefix, are the words public or none, exceed 63 bytes, or are empty.
    SCOPED_TRACE(c.user);
    // A PG_VERSION file stands for an existing cluster. Every case must be refused as
    // InvalidInput, with the state left Uninitialized.
    write_text(c.root / "runtime/postgresql/db/PG_VERSION", "15\n");
    PostgresInstance pg(c.root, config_with(c.port, c.user));
    auto st = pg.reinitialized(false, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << st.error().text();
    EXPECT_EQ(pg.state(), ComponentState::Uninitialized);
    // The cluster was not moved aside.
    EXPECT_TRUE(fs::exists(c.root / "runtime/postgresql/db/PG_VERSION"));
  }
}

// Port 65536 is refused before any connection is tried. The logged connection string shows every
// parameter with the password masked, and the real password appears nowhere in the log.
TEST(PostgresInstanceFresh, ConnectionsRefuseBadPortsWithoutConnecting) {
  TempRoot root;
  PostgresInstance pg(root.path(), config_with(65536));
  log::Capture cap;
  auto c = pg.connect_db();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, IoErrorKind::InvalidInput);
  EXPECT_TRUE(cap.contains("connection string host=127.0.0.1 port=65536 user=orvik_user password=******** "
                           "dbname=orvikdb connect_timeout=10 keepalives=0"));
  EXPECT_EQ(cap.all_text().find("s3cret-Pass"), std::string::npos);
}
