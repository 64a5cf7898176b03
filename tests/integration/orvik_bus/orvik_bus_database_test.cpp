// The database server runs as the components' account, which can make itself its superuser: whatever it then
// sends (a SCRAM iteration count that takes minutes to answer, a notice of 100 MB, a notice shaped as one of
// the service's lines), and whatever that account leaves in the password file the manager reads, the real
// orvik_bus stays within its deadlines and its memory, spends no processor time on it, and logs what the
// server says only as marked, escaped output of its exchange helper.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/bus_program.h"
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
};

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

}  // namespace
