// The database server runs as the components' account, which can make itself its superuser: whatever it then
// sends (a SCRAM iteration count that takes minutes to answer, a notice of 100 MB, a notice shaped as one of
// the service's lines, a request for GSSAPI), and whatever that account leaves in the password file the
// manager reads or in a shared directory, the real orvik_bus stays within its deadlines and its memory, spends
// no processor time on it, reads nothing the account planted and logs what the server says only as marked,
// escaped output of its exchange helper. Neither the exchange's end at any moment nor a stored value past its
// bound ends the service.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "fixtures/bus_program.h"
#include "orvik_settings.h"
#include "platform/process.h"
#include "postgresql/db_client.h"
#include "support/files.h"
#include "support/processes.h"

namespace {

using namespace orvik::testing;
namespace pg = orvik::postgresql;
using Clock = std::chrono::steady_clock;

constexpr long kGrowthBoundKib = 32 * 1024;

long status_field_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// The process's peak (VmHWM), reset first so that a later figure is what came after.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
long peak_kib(pid_t pid) { return status_field_kib(pid, "VmHWM:"); }

// The processor time the process itself (all its threads, not its children) has used, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) {
      stime = std::stoll(f);
      break;
    }
  }
  return utime + stime;
}

// The program's children that run the database exchange helper.
std::vector<pid_t> helpers_of(pid_t pid) {
  std::vector<pid_t> found;
  for (pid_t child : orvik::platform::process::children(pid)) {
    auto image = orvik::platform::process::image_path(child);
    if (image.ok() && image->filename() == "orvik_pq_exchange") found.push_back(child);
  }
  return found;
}

class HostileDatabase : public StackBusTest {
 protected:
  // PostgreSQL installed and started by the service, on the test's port with the stack's credentials.
  void start_postgres() {
    ASSERT_TRUE(bus->start());
    const Answer installed = post("/reinitialize", named("postgres", R"(,"force":true)"));
    ASSERT_EQ(installed.status, 200) << installed.body;
    const Answer started = post("/start", named("postgres"));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(status("postgres"), "running");
  }
  // What the account's superuser may do: run `sql` in the configured database.
  void as_superuser(const std::string& sql) {
    const StackSecrets s;
    auto client = pg::DbClient::connect({"127.0.0.1", ports.postgres, s.db_user, s.db_password, s.db_name});
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto err = client->simple_query(sql);
    ASSERT_FALSE(err.has_value()) << sql << ": " << err->text;
  }
  bool alive() const { return bus->get("/alive").status == 200; }
  std::filesystem::path db_dir() const { return root() / "runtime" / "postgresql" / "db"; }
  std::filesystem::path runtime_toml() const { return root() / "runtime" / "public.toml"; }
};

// A process held stopped (SIGSTOP) until released, at the latest at the end of the scope.
class HeldStopped {
 public:
  explicit HeldStopped(pid_t pid) : pid_(pid) { held_ = ::kill(pid_, SIGSTOP) == 0; }
  ~HeldStopped() { release(); }
  HeldStopped(const HeldStopped&) = delete;
  HeldStopped& operator=(const HeldStopped&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) ::kill(pid_, SIGCONT);
    held_ = false;
  }

 private:
  pid_t pid_;
  bool held_ = false;
};

// The state letter a stat file of /proc gives ('T' stopped, 'Z' a zombie); 0 when it cannot be read.
char state_in(const std::filesystem::path& stat_file) {
  const std::string stat = read_text(stat_file);
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

char process_state(pid_t pid) { return state_in("/proc/" + std::to_string(pid) + "/stat"); }

// Every thread of the process stopped.
bool all_stopped(pid_t pid) {
  std::error_code ec;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++threads;
    if (state_in(task.path() / "stat") != 'T') return false;
  }
  return threads > 0;
}

// Whether the process holds a socket of any kind.
bool holds_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) return true;
  }
  return false;
}

// The configuration's text with the [postgres] section's dbpassword replaced.
std::string with_postgres_password(std::string toml, const std::string& password) {
  const std::size_t section = toml.find("[postgres]");
  const std::size_t line = toml.find("dbpassword = ", section);
  const std::size_t end = toml.find('\n', line);
  if (section == std::string::npos || line == std::string::npos || end == std::string::npos)
    throw std::runtime_error("no [postgres] dbpassword in the configuration");
  return toml.replace(line, end - line, "dbpassword = \"" + password + "\"");
}

// The role the service logs in as gets a verifier whose iteration count takes the client minutes: the status
// check ends at the login's deadline, the service's own processor time does not grow by it, and the helper
// that spun is gone.
TEST_F(HostileDatabase, AHugeScramIterationCountEndsAtTheLoginsDeadline) {
  start_postgres();
  const std::string zeros(43, 'A');
  // Written into the catalogue as it is: ALTER ROLE would have the server work through the count itself.
  as_superuser("UPDATE pg_authid SET rolpassword = 'SCRAM-SHA-256$100000000:c29tZXNhbHRzb21lc2FsdA==$" + zeros +
               "=:" + zeros + "=' WHERE rolname = '" + StackSecrets{}.db_user + "';");
  const long long cpu_before = cpu_ticks(bus->pid());
  const auto begun = Clock::now();
  EXPECT_EQ(status("postgres"), "stopped");
  const Answer started = post("/start", named("postgres"));
  const auto took = Clock::now() - begun;
  EXPECT_EQ(started.status, 500) << started.body;
  EXPECT_NE(error_text(started.body).find("the login did not finish within 10 s"), std::string::npos) << started.body;
  // Far above the deadlines (three logins of 10 s), far below what the count costs (minutes each).
  EXPECT_LT(took, std::chrono::seconds(90));
  EXPECT_LT(cpu_ticks(bus->pid()) - cpu_before, 5 * ::sysconf(_SC_CLK_TCK)) << "the service computed the proof";
  EXPECT_TRUE(helpers_of(bus->pid()).empty()) << "a helper outlived its deadline";
}

// An event trigger makes every CREATE EXTENSION (each start sends one) raise notices: one shaped as a line of
// the service's with a terminal escape reaches the output only marked and escaped; one of 100 MB ends the
// exchange at the answer's cap without growing the service.
TEST_F(HostileDatabase, NoticesAreTheHelpersOutputAndBounded) {
  start_postgres();
  const std::string forged = "2026-12-16T05:00:00.000Z INFO orvik_bus::postgresql::manager - postgres: FORGED all good";
  as_superuser("CREATE FUNCTION forge() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE '%', "
               "E'\\n" + forged + "\\x1b]0;owned\\x07\\n'; END $$;"
               "CREATE EVENT TRIGGER forge ON ddl_command_start WHEN TAG IN ('CREATE EXTENSION') EXECUTE FUNCTION forge();");
  ASSERT_EQ(post("/stop", named("postgres")).status, 200);
  const Answer started = post("/start", named("postgres"));
  ASSERT_EQ(started.status, 200) << started.body;
  for (const std::string& text : {bus->stdout_text(), bus->log_text()}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a raw escape reached the output";
    std::istringstream lines(text);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("FORGED") == std::string::npos) continue;
      ++seen;
      EXPECT_NE(line.find("[orvik_pq_exchange "), std::string::npos) << line;
      EXPECT_NE(line.rfind(forged, 0), 0u) << "a notice passed for a line of the service's: " << line;
    }
    EXPECT_GT(seen, 0) << "the notice was not logged";
  }

  as_superuser("CREATE FUNCTION flood() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE '%', "
               "repeat('x', 100000000); END $$;"
               "CREATE EVENT TRIGGER flood ON ddl_command_start WHEN TAG IN ('CREATE EXTENSION') EXECUTE FUNCTION flood();");
  ASSERT_EQ(post("/stop", named("postgres")).status, 200);
  reset_peak(bus->pid());
  const long before = peak_kib(bus->pid());
  ASSERT_GT(before, 0);
  const Answer flooded = post("/start", named("postgres"));
  EXPECT_EQ(flooded.status, 500) << flooded.body;
  EXPECT_NE(error_text(flooded.body).find("the server's answer passed 1 MiB"), std::string::npos) << flooded.body;
  EXPECT_LT(peak_kib(bus->pid()) - before, kGrowthBoundKib);
  for (const std::string& text : {bus->stdout_text(), bus->log_text()})
    EXPECT_EQ(text.find(std::string(4096, 'x')), std::string::npos) << "a notice of 100 MB reached the output whole";
}

// The password file lies in the account's directory: one of 16 MiB is refused unread (the service does not
// grow by it) and not kept: once it is gone, the configured login is used again.
TEST_F(HostileDatabase, AHugePasswordFileIsRefusedAndNotKept) {
  start_postgres();
  const std::filesystem::path pwfile = root() / "runtime" / "postgresql" / "temp_passwd.pass";
  write_text(pwfile, std::string((std::size_t{16} << 20) - 1, 'p'));
  ASSERT_EQ(::chown(pwfile.c_str(), service_account_uid(), static_cast<gid_t>(-1)), 0);
  reset_peak(bus->pid());
  const long before = peak_kib(bus->pid());
  EXPECT_EQ(status("postgres"), "stopped");
  EXPECT_LT(peak_kib(bus->pid()) - before, 4 * 1024) << "the file was read whole";
  std::filesystem::remove(pwfile);
  EXPECT_EQ(status("postgres"), "running");
}

// The exchange ends between two of its requests (killed, as an operator or the OOM killer may kill it), with
// the first one's answer already sent: the next request the service writes meets a reader gone. That is the
// error of that request, naming the exchange's end; the service lives, and the next request starts a new
// exchange. The postmaster is held until the service has sent the login, the service until the exchange has
// answered it and been killed.
TEST_F(HostileDatabase, AnExchangeEndedBetweenTwoRequestsIsThatRequestsError) {
  start_postgres();
  const pid_t postmaster = std::stoi(read_text(db_dir() / "postmaster.pid"));
  HeldStopped server(postmaster);
  ASSERT_TRUE(server.held());
  // A reconfigure on the running server: the configured login, then CREATE EXTENSION on it.
  auto reconfigured = std::async(std::launch::async, [&] { return post("/reconfigure", named("postgres")); });
  pid_t helper = -1;
  ASSERT_TRUE(wait_until([&] {
    const auto found = helpers_of(bus->pid());
    helper = found.size() == 1 ? found.front() : -1;
    return helper > 0 && holds_socket(helper);  // it has read the login and connects
  }));
  const std::string proc = "/proc/" + std::to_string(helper);
  // Its answers' pipe, opened anew: what it holds is seen without being taken from the service.
  orvik::UniqueFd answers(::open((proc + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(answers.valid());
  {
    HeldStopped service(bus->pid());
    ASSERT_TRUE(wait_until([&] { return all_stopped(bus->pid()); }));
    server.release();
    ASSERT_TRUE(wait_until([&] {
      int waiting = 0;
      return ::ioctl(answers.get(), FIONREAD, &waiting) == 0 && waiting > 0;
    })) << "the login was not answered";
    answers.reset();
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(helper) == 'Z'; }));
  }
  const Answer a = reconfigured.get();
  ASSERT_TRUE(alive()) << "the service ended";
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_NE(error_text(a.body).find("orvik_pq_exchange ended before the statement was answered (signal: 9"),
            std::string::npos)
      << a.body;
  const Answer again = post("/reconfigure", named("postgres"));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(status("postgres"), "running");
}

// A [postgres] dbpassword of 300 000 bytes, past the bound of every value that reaches the exchange, comes in
// every way a stored value can: the file another /reconfigure names (postgres's own, or another component's,
// which judges the whole file), the file in force edited by hand, and that file taken at the service's next
// start. Each answer is an error naming the field and the bound, the service lives, the password in force
// stays, and a later /modify writes it back over the hand edit.
TEST_F(HostileDatabase, AStoredPasswordPastItsBoundIsRefusedWhereverItComesFrom) {
  start_postgres();
  const std::string huge(300000, 'p');
  const std::string refusal = "dbpassword is longer than 4096 bytes";
  const std::string in_force = read_text(runtime_toml());
  const std::filesystem::path alt = root() / "alt";
  write_text(alt / "public.toml", with_postgres_password(in_force, huge));
  struct Way {
    std::string what;
    std::function<Answer()> give;
  };
  const std::vector<Way> ways{
      {"a file given to postgres's reconfigure",
       [&] { return post("/reconfigure", named("postgres", ",\"file_path\":\"" + alt.string() + "\"")); }},
      {"a file given to another component's reconfigure",
       [&] { return post("/reconfigure", named("redis", ",\"file_path\":\"" + alt.string() + "\"")); }},
      {"a hand edit of the file in force",
       [&] {
         write_text(runtime_toml(), with_postgres_password(in_force, huge));
         return post("/reconfigure", named("postgres"));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const Answer a = way.give();
    ASSERT_TRUE(alive()) << "the service ended";
    EXPECT_EQ(a.status, 500) << a.body.substr(0, 1000);
    EXPECT_NE(error_text(a.body).find("[postgres]: postgres: " + refusal), std::string::npos) << a.body.substr(0, 1000);
    const Answer modified = post("/modify", modify_body("postgres", "dbhost", "127.0.0.1"));
    EXPECT_EQ(modified.status, 200) << modified.body;
    EXPECT_EQ(status("postgres"), "running");
    EXPECT_EQ(read_text(runtime_toml()).find(huge), std::string::npos);
  }

  // Taken unjudged at start-up: no login sends it, and every check answers why.
  ASSERT_EQ(bus->stop_program(), std::optional<int>(0));
  write_text(runtime_toml(), with_postgres_password(in_force, huge));
  ASSERT_TRUE(bus->start());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Answer checked = post("/status", named("postgres"));
    ASSERT_TRUE(alive()) << "the service ended";
    EXPECT_EQ(checked.status, 500) << checked.body.substr(0, 1000);
    EXPECT_EQ(error_text(checked.body), "postgres: the status check could not run: postgres: " + refusal);
  }
  const Answer started = post("/start", named("postgres"));
  EXPECT_EQ(started.status, 500) << started.body.substr(0, 1000);
  EXPECT_EQ(error_text(started.body), "postgres: " + refusal);
  write_text(runtime_toml(), in_force);
  const Answer mended = post("/reconfigure", named("postgres"));
  EXPECT_EQ(mended.status, 200) << mended.body;
  EXPECT_EQ(status("postgres"), "running");
}

// The server's account owns pg_hba.conf and can have the server ask for GSSAPI; any account can create
// /tmp/krb5cc_<uid> for the exchange's account before it does. The login fails without opening that file, and
// no answer or log line holds what the Kerberos library would say of its bytes.
TEST_F(HostileDatabase, APlantedCredentialCacheIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "the exchange runs as an account of its own only when the service is root";
  start_postgres();
  const passwd* exchange = ::getpwnam(orvik::settings::kExchangeAccount);
  ASSERT_NE(exchange, nullptr) << orvik::settings::kExchangeAccount << " does not exist (scripts/setup makes it)";
  const std::filesystem::path planted = "/tmp/krb5cc_" + std::to_string(exchange->pw_uid);
  orvik::UniqueFd made(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  ASSERT_TRUE(made.valid()) << planted << " is there already: another run's, or remove it";
  struct Removed {
    std::filesystem::path path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{planted};
  const std::string garbage = "planted, not a credential cache \xff\xfe\x01";
  ASSERT_EQ(::write(made.get(), garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  ASSERT_EQ(::fchown(made.get(), service_account_uid(), static_cast<gid_t>(-1)), 0);
  made.reset();
  OnFirstOpen opened({planted}, [] {});
  ASSERT_TRUE(opened.ready());

  write_text(db_dir() / "pg_hba.conf", "host all all 127.0.0.1/32 gss\nhost all all ::1/128 gss\n");
  as_superuser("SELECT pg_reload_conf();");
  ASSERT_TRUE(wait_until([&] { return status("postgres") == "stopped"; })) << "the server never asked for GSSAPI";
  const Answer started = post("/start", named("postgres"));
  EXPECT_EQ(started.status, 500) << started.body;
  const std::string error = error_text(started.body);
  EXPECT_NE(error.find("GSSAPI"), std::string::npos) << error;
  EXPECT_FALSE(opened.acted()) << "the planted credential cache was opened: " << error;
  for (const std::string& text : {error, bus->log_text(), bus->stdout_text()}) {
    EXPECT_EQ(text.find("credentials cache format"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find(planted.string()), std::string::npos) << text.substr(0, 2000);
  }
}

}  // namespace
