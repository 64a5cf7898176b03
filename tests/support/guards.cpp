/*
 * Destructors that clean up after a test however it ends. A service has its process tree killed
 * and is deleted; a process tree is killed by its pid, or by a pid read from a file; a PostgreSQL
 * cluster is stopped with pg_ctl, then its postmaster is killed if it still runs. Results are
 * discarded, since a destructor has no way to report them.
 */
#include "support/guards.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/process.h"
#include "platform/services.h"

namespace orvik::testing {

namespace process = platform::process;
namespace services = platform::services;

namespace {
constexpr std::chrono::seconds kGrace{3};
}

ServiceGuard::~ServiceGuard() {
  auto service = services::open(name_);
  if (!service.ok()) return;
  if (auto st = service->query_status(); st.ok() && st->pid) process::kill_process_tree(*st->pid, kGrace);
  (void)service->delete_service(kGrace);
}

ProcessTreeGuard::~ProcessTreeGuard() {
  pid_t pid = pid_;
  if (pid_file_) {
    long from_file = 0;
    std::ifstream f(*pid_file_);
    // A pid read from the file replaces pid_; a result that is not positive kills nothing.
    if (f >> from_file) pid = static_cast<pid_t>(from_file);
  }
  if (pid > 0) process::kill_process_tree(pid, kGrace);
}

ClusterGuard::~ClusterGuard() {
  std::ifstream pid_file(db_dir_ / "postmaster.pid");
  if (!pid_file) return;  // no server on this cluster
  std::optional<pid_t> postmaster;
  if (long pid = 0; pid_file >> pid) postmaster = static_cast<pid_t>(pid);
  process::SpawnOptions o;
  o.program = pg_ctl_;
  // pg_ctl waits up to 20 seconds, inside the 30 that run allows, so pg_ctl gives up first.
  o.args = {"-D", db_dir_.string(), "-m", "immediate", "-w", "-t", "20", "stop"};
  // Removing PG* variables keeps the test environment's settings from steering pg_ctl.
  o.env_remove_prefixes = {"PG"};
  o.working_dir = "/";
  // pg_ctl refuses to run as root, so as root it runs as the service account.
  if (::geteuid() == 0) o.as_service_account();
  (void)process::run(o, std::chrono::seconds(30));
  // The postmaster pid was read before stopping, because the pid file disappears; this kills it if
  // pg_ctl failed or timed out.
  if (postmaster && process::process_running(*postmaster)) process::kill_process_tree(*postmaster);
}

}  // namespace orvik::testing
