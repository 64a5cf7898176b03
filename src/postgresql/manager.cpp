#include "postgresql/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/secret.h"
#include "common/text.h"
#include "component/reinstall.h"
#include "component/running_change.h"
#include "component/values.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/account.h"
#include "platform/launches.h"
#include "platform/paths.h"
#include "platform/probe.h"
#include "postgresql/conf_text.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::postgresql {

namespace fs = std::filesystem;
namespace proc = platform::process;
using orvikconfig::PostgresConfig;

namespace {


// A failure of `what` on `path`, with the failure's kind and the text "<what> <quoted path>: <reason>",
// located at the caller.
IoError located(const IoError& failure, const char* what, const fs::path& path, std::source_location loc) {
  IoError e = io_error(failure.kind, std::string(what) + " " + quoted_form(path) + ": " + failure.text(), loc);
  e.os_code = failure.os_code;
  return e;
}

// Everything below the runtime directory belongs to the service account, which may have put anything in
// place of our files: they are reached through utils/confined.h only. `rel` is below the runtime directory.
Status remove_file(const fs::path& runtime, const fs::path& rel,
                   std::source_location loc = std::source_location::current()) {
  if (Status s = confined::remove_file(runtime, rel); !s.ok()) return located(s.error(), "remove_file", runtime / rel, loc);
  return Ok();
}

// PostgreSQL's programs refuse root: when we are root they run as the service account, which must own
// the directories they write.
Status give_to_service_account(const fs::path& runtime, const fs::path& rel, mode_t mode) {
  return confined::give_to(confined::Owner::Account, runtime, rel, confined::Reach::Itself, mode);
}

// The superuser's name beyond the shared rules for names: initdb puts it into its bootstrap SQL between double
// quotes that it does not double, and the server refuses an extension owner (the superuser, for plpgsql and
// PostGIS) whose name holds " $ ' or \; initdb refuses names beginning with "pg_" (reserved for the system's
// roles), and fails after its bootstrap on "public" and "none", which are no role names.
std::string superuser_name_problem(const std::string& user) {
  if (user.find_first_of("\"$'\\") != std::string::npos) return "\", $, ' and \\ are refused";
  if (user.starts_with("pg_")) return "names beginning with \"pg_\" are reserved";
  if (user == "public" || user == "none") return "\"" + user + "\" is reserved";
  return "";
}

// The generated password in initdb's outputs (it echoes failing statements) is shown masked.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
    text.replace(at, secret.size(), kMask);
  return text;
}

void warn_missing_lib(const fs::path& assets_dir) {
  fs::path lib = assets_dir / "lib";
  if (!file_system::exists_or_err(lib).ok())
    log::warn(kTarget, "\"lib\" directory not found at {}. Postgres might not work", quoted_form(lib));
}

// The package's programs that are checked before use, one row per program with the texts of its check.
struct ProgramCheck {
  const char* name;
  const char* found;           // trace, once the file is there
  const char* not_executable;  // warn, when it cannot be started
  const char* failed;          // the error then
};
constexpr ProgramCheck kInitdb{"initdb", "found initdb.", "initdb is not executable.", "Attempt to run initdb failed"};
constexpr ProgramCheck kPsql{"psql", "found psql.", "psql is not executable.", "Attempt to run psql failed"};
constexpr ProgramCheck kPgCtl{"pg_ctl", "found pg_ctl.", "pgctl is not executable.", "Attempt to run pg_ctl failed"};
constexpr ProgramCheck kProgramChecks[] = {kInitdb, kPsql, kPgCtl};

Status found(const fs::path& exe, const ProgramCheck& check) {
  ORVIK_TRY(file_system::exists_or_err(exe));
  log::trace(kTarget, "{}", check.found);
  return Ok();
}

Status started(const fs::path& exe, bool could_start, const ProgramCheck& check) {
  if (could_start) return Ok();
  log::warn(kTarget, "{}", platform::probe_failure_line(exe, check.not_executable));
  return IoError(IoErrorKind::Other, check.failed);
}

// Both outputs of a program must be UTF-8; the error names the program and is located at the caller.
Status check_output_text(const proc::Output& out, const char* program,
                         std::source_location loc = std::source_location::current()) {
  for (const auto& [stream, bytes] : {std::pair{"stderr", &out.stderr_text}, std::pair{"stdout", &out.stdout_text}}) {
    if (!is_valid_utf8(*bytes))
      return io_error(IoErrorKind::InvalidData,
                      std::string("invalid utf8 in ") + program + " " + stream + ": invalid utf-8 sequence", loc);
  }
  return Ok();
}

}  // namespace

PostgresConfig default_postgres_config() {
  PostgresConfig c;
  c.dbhost = "127.0.0.1";
  c.dbport = 5550;
  orvikconfig::default_db_credentials().fill(c);
  return c;
}

namespace {

// The instance's own line comes before anything it builds (its VcRedist logs one of its own).
fs::path announced(const fs::path& root) {
  log::trace(kTarget, "New postgres instance created.");
  return fs::absolute(root);
}

}  // namespace

PostgresInstance::PostgresInstance(const fs::path& root, std::optional<PostgresConfig> config,
                                   PostgresOptions options)
    : assets_dir_(announced(root) / "assets" / "postgresql"),
      db_dir_(fs::absolute(root) / "runtime" / "postgresql" / "db"),
      runtime_dir_(fs::absolute(root) / "runtime" / "postgresql"),
      base_dir_(fs::absolute(root)),
      config_(config ? *config : default_postgres_config()),
      vc_redist_(fs::absolute(root)),
      options_(options) {}

fs::path PostgresInstance::bin(const char* name) const {
  return assets_dir_ / "bin" / platform::paths::exe_name(name);
}

proc::SpawnOptions PostgresInstance::program(const fs::path& exe) const {
  proc::SpawnOptions o;
  o.program = platform::paths::plain_path(exe);
  // PGDATA and friends would change what the programs do.
  o.env_remove_prefixes = {"PG"};
  // The account may not be able to enter our working directory.
  o.working_dir = "/";
  if (options_.os == SupportedOsType::Linux) o.env_set["LD_LIBRARY_PATH"] = (assets_dir_ / "lib").string();
  o.user = platform::account::component_account();
  return o;
}

// Started as these programs always are: no PG* variables, the library path.
bool PostgresInstance::probe(const fs::path& exe) const {
  return platform::probe_program(program(exe), options_.probe_limit).ok();
}

// pg_ctl and initdb hand our paths to /bin/sh inside double quotes.
Status PostgresInstance::check_root_path() const {
  const std::string text = base_dir_.string();
  if (text.find_first_of("\"$`\\\n") != std::string::npos)
    return IoError(IoErrorKind::InvalidInput,
                   "the root path " + quoted_form(base_dir_) +
                       " holds a character PostgreSQL's programs cannot take (\", $, ` or \\)");
  return Ok();
}

Status PostgresInstance::own_runtime_dirs() const {
  if (!text::exists_quiet(runtime_dir_)) return Ok();  // nothing installed yet: the start fails on pg_ctl itself
  ORVIK_TRY(give_to_service_account(runtime_dir_, {}, 0755));
  if (!platform::paths::kHostIsWindows) {
    ORVIK_TRY(confined::make_dirs(runtime_dir_, socket_dir().filename()));
    ORVIK_TRY(give_to_service_account(runtime_dir_, socket_dir().filename(), 0700));
  }
  if (text::exists_quiet(db_dir_)) ORVIK_TRY(give_to_service_account(runtime_dir_, db_dir_.filename(), 0700));
  return Ok();
}

// ---- status -------------------------------------------------------------------------------------------

ComponentState PostgresInstance::check_status() {
  auto decide = [&]() {
    warn_missing_lib(assets_dir_);
    if (!text::exists_quiet(bin("initdb"))) return ComponentState::Uninitialized;
    log::trace(kTarget, "postgres: manager: check_status: found initdb.");
    if (!probe(bin("initdb"))) {
      log::warn(kTarget, "{}", platform::probe_failure_line(bin("initdb"),
                                                            "postgres: manager: check_status: initdb is not executable."));
      return ComponentState::Uninitialized;
    }
    if (!text::exists_quiet(bin("psql"))) return ComponentState::Uninitialized;
    log::trace(kTarget, "postgres: manager: check_status: found psql.");
    if (!text::exists_quiet(db_dir_ / "postgresql.conf")) return ComponentState::Initialized;
    // The login is tried only on our server's listener (what is ours, stop decides by the same rule): another
    // program on the port is neither asked nor running.
    return self_test().ok() ? ComponentState::Running : ComponentState::Stopped;
  };
  state_ = decide();
  return state_;
}

// ---- start / stop -------------------------------------------------------------------------------------

Status PostgresInstance::start() {
  // A refused value leaves the server as it was, running or not.
  ORVIK_TRY(check_configuration(config_));
  if (check_status() == ComponentState::Running) {
    log::trace(kTarget, "postgres: manager: start: postgres is already running");
    return Ok();
  }
  // Our server runs but the configured login fails (a section changed since): it is neither stopped nor
  // started twice.
  if (const auto own = own_processes(); component::running(own)) {
    const Status login = self_test();
    const std::string which = component::describe_process(component::live_members(own).front());
    const std::string why = login.ok() ? "another program answers on port " + std::to_string(config_.dbport)
                                       : login.error().text();
    log::error(kTarget, "postgres: manager: start: the server ({}) runs but the configured login fails: {}; it is "
               "left running", which, why);
    return IoError(login.ok() ? IoErrorKind::AddrInUse : login.error().kind,
                   "postgres: the server (" + which + ") runs but the configured login fails: " + why +
                       "; it was left running");
  }
  // A port the server could not have been configured with: nothing is started.
  ORVIK_TRY(check_port(config_.dbport));
  ORVIK_TRY(component::check_port_not_foreign("postgres", config_.dbport, component::OwnProcesses{}));
  switch (options_.os) {
    case SupportedOsType::NotSupported:
      return refuse_unsupported_os(kTarget, state_, "Unsupported OS", "Trying to start in unsupported OS");
    case SupportedOsType::Windows:
      ORVIK_TRY(windows_start());
      break;
    case SupportedOsType::Linux:
      ORVIK_TRY(linux_start());
      break;
  }
  if (auto t = self_test(); !t.ok()) {
    if (auto s = stop_server(); !s.ok()) log::error(kTarget, "stop after a failed self test: {}", s.error().text());
    return t.error();
  }
  // A server that cannot be told apart from another program's is not kept running.
  if (auto r = record_server(); !r.ok()) {
    log::error(kTarget, "postgres: manager: start: {}", r.error().text());
    if (auto s = stop_server(); !s.ok()) log::error(kTarget, "stop after a failed record: {}", s.error().text());
    return r.error();
  }
  auto client = reconcile();
  if (!client.ok()) return client.error();
  if (auto err = create_postgis(*client)) {
    log::error(kTarget, "extension create error {}", err->text);
    client->close();
    if (auto s = stop_server(); !s.ok())
      log::error(kTarget, "stop after a failed extension creation: {}", s.error().text());
    return IoError(IoErrorKind::Other, "failed to initialize postgis extension: " + err->text);
  }
  client->close();
  state_ = ComponentState::Running;
  return Ok();
}

Status PostgresInstance::pg_ctl_start(bool linux_env) {
  (void)linux_env;  // program() adds the library path for the Linux kind
  ORVIK_TRY(check_root_path());
  fs::path log_path = log_file();
  if (text::exists_quiet(log_path)) {
    log::trace(kTarget, "removing old log files.");
    ORVIK_TRY(remove_file(runtime_dir_, log_path.filename()));
  }
  ORVIK_TRY(own_runtime_dirs());
  proc::SpawnOptions o = program(bin("pg_ctl"));
  o.args = {"-D", db_dir_.string(), "-l", log_path.string(), "start"};
  o.stdout_mode = proc::Stdio::Inherit;
  o.stderr_mode = proc::Stdio::Inherit;
  auto child = proc::spawn(o);
  if (!child.ok()) return child.error();
  auto waited = child->wait_with_output(options_.pg_ctl_limit);
  if (!waited.ok()) {
    log::error(kTarget, "Failed to start postgresql. Error {}", waited.error().text());
    state_ = ComponentState::Error;
    return waited.error();
  }
  // The exit status is not the verdict: the self test that follows is. It is not hidden either.
  if (!waited->status.success())
    log::warn(kTarget, "pg_ctl start ended with {}; the self test decides", waited->status.describe());
  log::trace(kTarget, "Successfully started postgresql");
  return Ok();
}

Status PostgresInstance::windows_start() { return pg_ctl_start(false); }
Status PostgresInstance::linux_start() { return pg_ctl_start(true); }

namespace {

// The record of the server this service started (platform::launches).
constexpr std::string_view kLaunchName = "postgresql";

}  // namespace

Result<component::PortHolder> PostgresInstance::listener(const std::vector<pid_t>& known) const {
  // Ours here: whatever runs this installation's postgres as the account.
  return component::port_holder(config_.dbport, component::OwnProcesses{.program = bin("postgres")}, known);
}

Status PostgresInstance::record_server() {
  auto holder = listener();
  if (!holder.ok())
    return IoError(holder.error().kind, "cannot tell the server that was started: " + holder.error().text());
  if (!holder->ours)
    return IoError(IoErrorKind::AddrInUse,
                   "port " + std::to_string(config_.dbport) + " is not held by the server that was started (" +
                       (holder->pid ? component::describe_process(*holder->pid) : std::string("nobody listens")) + ")");
  auto recorded = platform::launches::record(kLaunchName, *holder->pid, bin("postgres"));
  if (!recorded.ok())
    return IoError(recorded.error().kind, "cannot record the server that was started: " + recorded.error().text());
  return Ok();
}

std::optional<pid_t> PostgresInstance::pid_file_postmaster() const {
  // Its first line is the postmaster's pid.
  auto text = confined::read_file(runtime_dir_, db_dir_.filename() / "postmaster.pid", confined::kAccountValueFileCap);
  if (!text.ok()) return std::nullopt;
  std::int64_t pid = 0;
  size_t i = 0;
  for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9' && pid <= INT32_MAX; ++i)
    pid = pid * 10 + ((*text)[i] - '0');
  if (i == 0) return std::nullopt;
  return proc::valid_pid(pid);
}

component::OwnProcesses PostgresInstance::own_processes() const {
  component::OwnProcesses own;
  own.program = bin("postgres");
  if (auto launch = platform::launches::find(kLaunchName); launch && launch->running()) {
    std::error_code ec;
    if (fs::equivalent(launch->program, own.program, ec) && !ec) {
      own.roots.push_back(launch->pid);
      return own;
    }
  }
  // No record of a server that still runs (one started by an earlier service process that kept none, or
  // after its end): postmaster.pid, which the account can rewrite, claims it, and so does the listener of our
  // port; component::owns decides.
  if (auto p = pid_file_postmaster()) own.claimed.push_back(*p);
  if (auto holder = listener(own.claimed); holder.ok() && holder->ours) own.claimed.push_back(*holder->pid);
  return own;
}

Status PostgresInstance::stop() {
  const auto own = own_processes();
  if (!component::running(own)) {
    // Recorded as running, but nothing of ours runs any more.
    if (state_ == ComponentState::Running) state_ = ComponentState::Stopped;
    return Ok();
  }
  ORVIK_TRY(end_server(own));
  Status ended = component::await_ended(own, options_.stop_wait, "postgres");
  if (ended.ok()) {
    state_ = ComponentState::Stopped;
    return Ok();
  }
  state_ = ComponentState::Error;
  log::error(kTarget, "{}", ended.error().text());
  return ended.error();
}

Status PostgresInstance::end_server(const component::OwnProcesses& own) {
  std::optional<pid_t> postmaster;
  for (pid_t p : own.roots.empty() ? own.claimed : own.roots)
    if (!postmaster && component::owns(own, p)) postmaster = p;
  const std::optional<pid_t> named = pid_file_postmaster();
  if (!postmaster || named == postmaster) return stop_server();
  // pg_ctl signals whatever postmaster.pid names (or waits on what is no regular file): it cannot end our
  // server. It gets the signal of pg_ctl's immediate mode, verified ours as it is sent.
  log::warn(kTarget, "postgres: manager: stop: postmaster.pid does not name the server ({}); sending it "
            "SIGQUIT in place of pg_ctl", component::describe_process(*postmaster));
  // A server that ended on its own meanwhile is what the stop wants: the wait for it decides.
  if (!component::signal_if_ours(own, *postmaster, SIGQUIT) && component::owns(own, *postmaster)) {
    state_ = ComponentState::Error;
    return IoError(IoErrorKind::Other, "postgres: cannot signal the server (" +
                                           component::describe_process(*postmaster) + ") to stop");
  }
  return Ok();
}

Status PostgresInstance::stop_server() {
  fs::path pg_ctl = bin("pg_ctl");
  if (!is_valid_utf8(pg_ctl.string()))
    return io_error(IoErrorKind::InvalidData, "invalid pg_ctl path " + quoted_form(pg_ctl));
  proc::SpawnOptions o = program(pg_ctl);
  o.args = {"-D", db_dir_.string(), "-m", "immediate", "-w", "-t", std::to_string(options_.stop_wait.count()), "stop"};
  auto child = proc::spawn(o);
  if (!child.ok()) return child.error();
  auto out = child->wait_with_output(options_.stop_wait + options_.pg_ctl_limit);
  if (!out.ok()) {
    log::error(kTarget, "Failed to stop postgresql. Error {}", out.error().text());
    state_ = ComponentState::Error;
    return io_error(out.error().kind, "failed to wait for pg_ctl stop process: " + out.error().text());
  }
  if (out->status.success()) {
    log::trace(kTarget, "Successfully stopped postgresql");
    state_ = ComponentState::Stopped;
    return Ok();
  }
  state_ = ComponentState::Error;
  return io_error(IoErrorKind::Other, "pg_ctl stop failed (status=" + out->status.describe() +
                                          ") stdout=" + proc::shown_output(out->stdout_text) +
                                          " stderr=" + proc::shown_output(out->stderr_text));
}

Status PostgresInstance::uninstall() {
  ORVIK_TRY(stop());
  // What a finished change left goes too, its journal beside the assets with it.
  ORVIK_TRY(component::finish_for_uninstall(installation()));
  if (!text::exists_quiet(db_dir_)) {
    state_ = ComponentState::Uninitialized;
    return Ok();
  }
  if (Status s = confined::remove_tree(runtime_dir_, db_dir_.filename()); !s.ok())
    return located(s.error(), "remove_dir_all", db_dir_, std::source_location::current());
  state_ = ComponentState::Uninitialized;
  return Ok();
}

void PostgresInstance::update_configuration(const PostgresConfig& config) { config_ = config.clone(); }

Result<std::string> PostgresInstance::logs(std::uint64_t lines) {
  if (!text::exists_quiet(log_file())) return IoError(IoErrorKind::InvalidData, "service not started or log files got deleted.");
  return confined::read_last_lines(runtime_dir_, log_file().filename(), lines);
}

// ---- reinitialisation ---------------------------------------------------------------------------------

Status PostgresInstance::reinitialized(bool force, bool purge) {
  const bool checked_running = check_status() == ComponentState::Running;
  const bool running = checked_running || component::running(own_processes());
  if (running && !force) return reinit_running_error();
  ORVIK_TRY(component::check_journal(installation(), force));
  // Refused input stops nothing, fetches nothing and leaves the state as it was.
  ORVIK_TRY(check_reinit_input());
  // A download that cannot be had (the package, the runtime libraries prepare unpacks) leaves the installed
  // component as it was.
  ORVIK_TRY(package_manager::download_package(package_name_, std::string("postgresql"), options_.os));
  if (options_.os == SupportedOsType::Windows) ORVIK_TRY(vc_redist_.fetch());
  component::RunningChange change(kTarget, "postgres", running, [this] { return stop(); }, [this] { return start(); });
  ORVIK_TRY(change.begin());
  return change.end(reset_and_prepare(purge));
}

Status PostgresInstance::check_configuration(const PostgresConfig& config) {
  using component::ValueKind;
  ORVIK_TRY(component::check_values("postgres: ",
                                    {{"dbhost", ValueKind::Host, config.dbhost},
                                     {"dbuser", ValueKind::Name, config.dbuser},
                                     {"dbname", ValueKind::Name, config.dbname},
                                     {"dbpassword", ValueKind::Secret, config.dbpassword}},
                                    {{"dbport", config.dbport}}));
  if (std::string why = superuser_name_problem(config.dbuser); !why.empty())
    return IoError(IoErrorKind::InvalidInput,
                   "postgres: dbuser " + quoted_text(config.dbuser) + " cannot name the cluster's superuser: " + why);
  return Ok();
}

Status PostgresInstance::check_reinit_input() const {
  ORVIK_TRY(check_root_path());
  return check_configuration(config_);
}

Status PostgresInstance::reset_and_prepare(bool purge) {
  // Refused input moves no cluster aside.
  ORVIK_TRY(check_reinit_input());
  // One change: a cut one puts the old cluster and its password file back (component/reinstall.h).
  Status st = component::renew_data(installation(), purge, [this] {
    state_ = ComponentState::Uninitialized;
    return prepare();
  });
  state_ = st.ok() ? ComponentState::Initialized : ComponentState::Uninitialized;
  // The new cluster's password went with it: the old cluster's is read again from what was put back.
  if (!st.ok()) temp_password_.reset();
  return st;
}

Result<std::optional<std::string>> PostgresInstance::finish_reinstall() {
  return component::finish_reinstall(installation());
}

component::Installation PostgresInstance::installation() const {
  return {kTarget, "postgresql", assets_dir_, db_dir_, {password_file().filename().native()}};
}

Status PostgresInstance::prepare() {
  ORVIK_TRY(check_root_path());
  ORVIK_TRY(check_port(config_.dbport));
  ORVIK_TRY(package_manager::download_package(package_name_, std::string("postgresql"), options_.os));
  if (!file_system::exists_or_err(assets_dir_).ok()) {
    log::info(kTarget, "Postgres not found ...");
    ORVIK_TRY(package_manager::extract_package(package_name_, assets_dir_));
  }
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir_));
  ORVIK_TRY(confined::make_dirs(runtime_dir_, db_dir_.filename()));
  switch (options_.os) {
    case SupportedOsType::NotSupported:
      return refuse_unsupported_os(kTarget, state_, "Unsupported OS");
    case SupportedOsType::Windows:
      ORVIK_TRY(own_runtime_dirs());
      ORVIK_TRY(vc_redist_.prepare());
      ORVIK_TRY(vc_redist_.install_into(assets_dir_ / "bin"));
      ORVIK_TRY(windows_prepare());
      ORVIK_TRY(prepare_configurations());
      break;
    case SupportedOsType::Linux:
      ORVIK_TRY(own_runtime_dirs());
      ORVIK_TRY(linux_prepare());
      ORVIK_TRY(prepare_configurations());
      break;
  }
  state_ = ComponentState::Initialized;
  return Ok();
}

// ---- cluster initialisation ---------------------------------------------------------------------------

Status PostgresInstance::windows_prepare() {
  warn_missing_lib(assets_dir_);

  // The checks of kProgramChecks, with psql's start after the password file.
  ORVIK_TRY(found(bin(kInitdb.name), kInitdb));
  ORVIK_TRY(started(bin(kInitdb.name), probe(bin(kInitdb.name)), kInitdb));
  ORVIK_TRY(found(bin(kPsql.name), kPsql));

  log::trace(kTarget, "remove previous tempass file if existed");
  ORVIK_TRY(remove_temp_password_file());

  auto password = generate_password();
  if (!password.ok())
    return io_error(IoErrorKind::Other, "failed to generate postgres password: " + password.error().text());
  log::trace(kTarget, "initialize database with password {}", mask(*password));
  temp_password_ = *password;

  fs::path pwfile = password_file();
  log::info(kTarget, "Writing temperatory password to {}", quoted_form(pwfile));
  // initdb reads it as the service account.
  if (auto w = confined::write_file(runtime_dir_, pwfile.filename(), *password, 0600, confined::Owner::Account); !w.ok())
    return located(w.error(), "write_file", pwfile, std::source_location::current());

  ORVIK_TRY(started(bin(kPsql.name), probe(bin(kPsql.name)), kPsql));
  ORVIK_TRY(found(bin(kPgCtl.name), kPgCtl));
  ORVIK_TRY(started(bin(kPgCtl.name), probe(bin(kPgCtl.name)), kPgCtl));

  ORVIK_TRY(file_system::exists_or_err(bin("postgres")));
  log::trace(kTarget, "found postgres.exe.");
  proc::SpawnOptions version = program(bin("postgres"));
  version.args = {"-V"};
  auto vout = proc::run(version, options_.version_limit);
  if (!vout.ok()) return vout.error();
  ORVIK_TRY(check_output_text(*vout, "postgres"));
  log::trace(kTarget, "posgres stdout {}", proc::shown_output(vout->stdout_text));
  log::trace(kTarget, "posgres stderr {}", proc::shown_output(vout->stderr_text));
  if (!vout->status.success()) {
    log::warn(kTarget, "postgres.exe is not executable.");
    return IoError(IoErrorKind::Other, "Attempt to run postgres.exe failed");
  }

  if (file_system::exists_or_err(db_dir_ / "pg_logical").ok()) {
    log::trace(kTarget, "A database has already existed at {}", quoted_form(db_dir_));
    return Ok();
  }

  ORVIK_TRY(check_reinit_input());
  // The cluster is made and configured beside its place, then renamed into it: a cut initdb never leaves a
  // cluster there that a start would run with initdb's own settings (any login let in, the default port).
  const fs::path staged = temp_sibling(db_dir_, TempSibling::Staged, temp_sibling_part());
  ORVIK_TRY(confined::make_dirs(runtime_dir_, staged.filename()));
  ORVIK_TRY(give_to_service_account(runtime_dir_, staged.filename(), 0700));
  Status made = init_cluster(staged, pwfile, *password);
  if (made.ok()) made = write_config_file("postgresql.conf", true, staged.filename());
  if (made.ok()) made = write_config_file("pg_hba.conf", false, staged.filename());
  if (made.ok()) made = place_cluster(staged.filename());
  if (!made.ok()) {
    if (Status removed = confined::remove_tree(runtime_dir_, staged.filename()); !removed.ok())
      log::warn(kTarget, "cannot remove {}: {}", quoted_form(staged), removed.error().text());
    return made.error();
  }
  log::trace(kTarget, "Successfully initialized PostgreSQL database at location {}", quoted_form(db_dir_));
  return Ok();
}

Status PostgresInstance::init_cluster(const fs::path& dir, const fs::path& pwfile, const std::string& password) {
  proc::SpawnOptions initdb = program(bin("initdb"));
  initdb.args = {"-D", dir.string(), "--username=" + config_.dbuser, "--pwfile=" + pwfile.string()};
  auto out = proc::run(initdb, options_.initdb_limit);
  if (!out.ok()) return out.error();
  ORVIK_TRY(check_output_text(*out, "initdb"));
  const std::string out_text = proc::shown_output(without_secret(out->stdout_text, password));
  const std::string err_text = proc::shown_output(without_secret(out->stderr_text, password));
  log::trace(kTarget, "initdb stdout {}", out_text);
  log::trace(kTarget, "initdb stderr {}", err_text);
  std::error_code ec;
  fs::path canonical_pwfile = fs::canonical(pwfile, ec);
  log::trace(kTarget, "running with argurments {} {} {}", quoted_form(dir),
             ec ? quoted_form(pwfile) : quoted_form(canonical_pwfile), quoted_form(bin("initdb")));
  if (out->status.success()) return Ok();
  return IoError(IoErrorKind::Other, "initdb failed (status=" + out->status.describe() + ") stdout=" + out_text +
                                         " stderr=" + err_text);
}

Status PostgresInstance::place_cluster(const fs::path& staged) {
  auto runtime = confined::open_dir(runtime_dir_, {});
  if (!runtime.ok()) return runtime.error();
  // Only over the empty directory prepare made: a cluster there is never replaced.
  if (::renameat(runtime->get(), staged.c_str(), runtime->get(), db_dir_.filename().c_str()) != 0)
    return IoError::from_errno(errno, "cannot rename " + quoted_form(runtime_dir_ / staged) + " to " +
                                          quoted_form(db_dir_));
  return Ok();
}

Status PostgresInstance::linux_prepare() {
  ORVIK_TRY(confined::make_dirs(runtime_dir_, socket_dir().filename()));
  warn_missing_lib(assets_dir_);
  for (const ProgramCheck& check : kProgramChecks) {
    ORVIK_TRY(found(bin(check.name), check));
    ORVIK_TRY(started(bin(check.name), probe(bin(check.name)), check));
  }
  return Ok();
}

Status PostgresInstance::remove_temp_password_file() {
  fs::path pwfile = password_file();
  if (text::exists_quiet(pwfile)) ORVIK_TRY(remove_file(runtime_dir_, pwfile.filename()));
  temp_password_.reset();
  return Ok();
}

Status PostgresInstance::write_config_file(const char* name, bool postgresql_conf, const fs::path& cluster) {
  const std::string n = name;
  fs::path tmpl = base_dir_ / "conf" / "postgresql" / n;
  if (!text::exists_quiet(tmpl)) {
    log::trace(kTarget, "{} not found at ./conf/postgresql/", n);
    return Ok();
  }
  const fs::path target = cluster / n;  // below the runtime directory
  if (text::exists_quiet(runtime_dir_ / target)) {
    log::info(kTarget, "{} has already existed in postgresql/db \"runtime\"", n);
    log::info(kTarget, "overwriting {} (default action)", n);
    ORVIK_TRY(remove_file(runtime_dir_, target));
    log::trace(kTarget, "removed default config file");
  }
  log::trace(kTarget, "load configuration template file {}", quoted_form(tmpl));
  auto text = file_system::read_file_or_err(tmpl);
  if (!text.ok()) return text.error();

  std::string rendered;
  if (postgresql_conf) {
    if (options_.os != SupportedOsType::Windows) {
      // The first replacements cannot fail here except for the port, which is checked below as well.
      return IoError(IoErrorKind::Unsupported, "Unsupported OS");
    }
    auto r = render_postgresql_conf(*text, config_.dbport, system_locale_name(),
                                    platform::paths::kHostIsWindows ? HostForm::Windows : HostForm::Posix,
                                    socket_dir().string());
    if (!r.ok()) return r.error();
    rendered = std::move(*r);
  } else {
    rendered = render_pg_hba_conf(*text);
  }
  log::trace(kTarget, "Writing configurations to {}", n);
  return confined::write_file(runtime_dir_, target, rendered, 0600, confined::Owner::Account);
}

Status PostgresInstance::prepare_configurations() {
  ORVIK_TRY(file_system::exists_or_err(runtime_dir_));
  // A bad port is refused before anything is written.
  ORVIK_TRY(check_port(config_.dbport));
  ORVIK_TRY(write_config_file("postgresql.conf", true, db_dir_.filename()));
  ORVIK_TRY(write_config_file("pg_hba.conf", false, db_dir_.filename()));
  return Ok();
}

}  // namespace orvik::postgresql
