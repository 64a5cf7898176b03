/*
 * Installs, launches and supervises the Node.js core application, and stops, reconfigures and
 * reinstalls it. A start checks the section and reconciles the recorded pid with whoever listens
 * on the port. It then either adopts a listener running our node, or ends leftovers, recreates the
 * log and spawns node as the service account. After that it waits and self-tests, confirms the
 * listener is ours and sends the run request. The methods share owned_pid_, the pid file, the live
 * child handle and job, state_, and started_with_, the section of the last good start. stop,
 * reconfigure and reinstall use that same state to find what to end and what to restart.
 */
#include "orvikcore/manager.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
#include "component/installation.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "component/running_change.h"
#include "component/values.h"
#include "dependency/dependency_state.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "orvikcore/run_request.h"
#include "package_manager/package_manager.h"
#include "platform/account.h"
#include "platform/firewall.h"
#include "platform/paths.h"
#include "utils/confined.h"
#include "utils/file_system.h"


namespace orvik::orvikcore {

namespace fs = std::filesystem;
namespace wp = windows_process;
namespace proc = platform::process;

namespace {

// The application's log in the runtime directory; start deletes it and recreates it empty before
// each launch, and logs reads it first.
constexpr const char* kLogFile = "serverapp.log";
// How often a wait after the launch looks whether the application still runs.
constexpr std::chrono::milliseconds kLaunchCheck{50};
// Names of older logs; logs falls back to these only when the current log is absent.
constexpr const char* kLogPrefix = "serverapp.log.";

}  // namespace

// Worked example: text::trim leaves "+00042", the sign is dropped, and the digits give 42;
// "4294967296" passes 0xFFFFFFFF at its last digit and yields none.
std::optional<std::uint32_t> parse_pid_text(std::string text) {
  std::string_view number = text::trim(text);
  // Only one sign is accepted: "+" alone becomes empty and gives none, and "-5" or "++5" fail the
  // digit check below.
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  // Checked digit by digit, not by length: leading zeros are part of a valid number.
  std::uint64_t v = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // v is at most 0xFFFFFFFF before each step, so v*10+9 stays far below 2^64 and the check runs
    // before any overflow.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

// The pid and everything below it.
bool in_tree(std::uint32_t root, std::uint32_t pid) {
  // Breadth-first walk: the vector is both the queue and the visited set, and the find keeps a pid
  // listed twice from being walked again; pid == root answers true on the first pass.
  std::vector<pid_t> list{static_cast<pid_t>(root)};
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == static_cast<pid_t>(pid)) return true;
    for (pid_t c : proc::children(list[i]))
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  }
  return false;
}

}  // namespace

// The section used until one is handed over: plain HTTP on port 80, MQTT 1883 for both ports, a
// local database on 5432, and the database credentials filled in last.
OrvikCoreConfig default_core_config() {
  OrvikCoreConfig c;
  c.use_ssl = false;
  c.ssl_file_path = "../config/ssl/";
  c.server_name = settings::kCoreDefaultServerName;
  c.app_url = settings::kCoreDefaultServerName;
  c.ota_url = settings::kCoreDefaultOtaUrl;
  c.ota_token = settings::kCoreDefaultOtaToken;
  c.mqtt_port = 1883;
  c.mqtt_mask_port = 1883;
  c.port = 80;
  c.dbhost = "localhost";
  c.dbport = 5432;
  orvikconfig::default_db_credentials().fill(c);
  return c;
}

// The range check runs before the narrowing cast, so 70000 is refused instead of wrapping to 4464;
// for example 8080 comes back as 8080.
Result<std::uint16_t> checked_port(std::int32_t port) {
  ORVIK_TRY(component::check_values("orvik-core: ", {}, {{"port", port}}));
  return static_cast<std::uint16_t>(port);
}

// Checks run in order, so the first refusal comes from the main port, then from the other three
// ports; the version is validated only when the section sets one.
Status OrvikCoreInstance::check_configuration(const OrvikCoreConfig& section) {
  ORVIK_TRY(checked_port(section.port));
  ORVIK_TRY(component::check_values(
      "orvik-core: ", {},
      {{"dbport", section.dbport}, {"mqtt_port", section.mqtt_port}, {"mqtt_mask_port", section.mqtt_mask_port}}));
  if (section.version) ORVIK_TRY(package_manager::validate_version(*section.version));
  return Ok();
}

// Only builds the helpers; no process, file or port is touched until a status check, start or
// stop.
OrvikCoreInstance::OrvikCoreInstance(const fs::path& root, OrvikCoreOptions options)
    : app_(root, kTarget, "orvik-core", options.os),
      nodejs_(root, options.os),
      config_(default_core_config()),
      options_(options) {
  log::trace(kTarget, "OrvikCORE instance created.");
}

OrvikCoreInstance::~OrvikCoreInstance() = default;

// Replaces the held section without validating it and without touching a running application.
void OrvikCoreInstance::update_configuration(const OrvikCoreConfig& section) { config_ = section.clone(); }

// Each return also stores the state. Missing assets give Uninitialized before any process is
// examined, a failed reconcile gives Error, and a failed self test gives Stopped. Running requires
// both a passing self test and an owned pid.
ComponentState OrvikCoreInstance::check_status(const std::optional<OrvikCoreConfig>& section) {
  if (section) config_ = section->clone();
  if (!component::exists_or_warn(kTarget, app_.asset_dir / "main.js")) return state_ = ComponentState::Uninitialized;
  log::trace(kTarget, "orvikcore: manager: check_status: found main.js.");
  if (!component::exists_or_warn(kTarget, app_.asset_dir / "node_modules"))
    return state_ = ComponentState::Uninitialized;
  log::trace(kTarget, "orvikcore: manager: check_status: found node_modules");
  if (auto r = reconcile_windows_process(); !r.ok()) {
    log::error(kTarget, "orvikcore: windows: reconcile failed: {}", r.error().text());
    return state_ = ComponentState::Error;
  }
  if (!self_test().ok()) return state_ = ComponentState::Stopped;
  if (owned_pid_) return state_ = ComponentState::Running;
  log::error(kTarget, "orvikcore: manager: check_status: self test succeeded but no owned process");
  return state_ = ComponentState::Error;
}

// The listener check comes first so that no request reaches a foreign program holding the port;
// only then is the liveness test sent.
Status OrvikCoreInstance::self_test() {
  // Asked only of the application we launched: a program on the port is sent nothing.
  auto port = checked_port(config_.port);
  if (!port.ok()) return port.error();
  auto exe = nodejs_.get_executable_path();
  if (!exe.ok()) return exe.error();
  ORVIK_TRY(listener_of_ours(*port, *exe));
  return orvikcore::self_test(config_, options_.self_test_limit);
}

// Drops the child handle without signalling the process.
void OrvikCoreInstance::release_child() { child_.reset(); }

// Polls every 50 ms until the pause ends; a 5 s pause makes about 100 checks. When there is no
// child it simply sleeps the whole pause.
Status OrvikCoreInstance::await_launched(std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  for (;;) {
    std::optional<proc::ExitStatus> ended;
    if (child_ && !child_->reaped()) {
      auto done = child_->try_wait();  // reaps it once it has ended
      if (done.ok() && done->has_value()) ended = **done;
    }
    // A child reaped during an earlier call still fails here, but without an exit status in the
    // message.
    if (child_ && child_->reaped()) {
      const std::string how = ended ? " (" + ended->describe() + ")" : std::string();
      log::error(kTarget, "orvik-core: start: the application ended right after its start{}", how);
      return IoError(IoErrorKind::Other, "orvik-core: the application ended right after its start" + how +
                                             "; its log: " + quoted_form(app_.runtime_dir / kLogFile));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Ok();
    // The last sleep is cut to the time left, so the wait never runs past the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kLaunchCheck));
  }
}

// Order: check and take the section, return if already running, reconcile, adopt or clean up,
// prepare the log, spawn, wait and self-test, verify the listener, send the run request.
Status OrvikCoreInstance::start(const std::optional<OrvikCoreConfig>& section) {
  if (section) {
    // A refused section leaves the one the manager holds.
    ORVIK_TRY(check_configuration(*section));
    config_ = section->clone();
  }
  // check_status also reconciles and self-tests; an application already running keeps
  // started_with_ as it was.
  if (check_status() == ComponentState::Running) {
    log::trace(kTarget, "orvik-core: start: orvik-core is already running");
    return Ok();
  }
  // Reconciled again because check_status returns before reconciling when the assets are missing.
  ORVIK_TRY(reconcile_windows_process());

  auto port = checked_port(config_.port);
  if (!port.ok()) return port.error();
  auto exe = nodejs_.get_executable_path();
  if (!exe.ok()) return exe.error();
  auto listener = wp::tcp_listener_pid(*port, {owned_pid_, read_pid_file()});
  if (!listener.ok()) return listener.error();

  // A listener running our node executable is adopted as it is: no spawn, no run request, and the
  // pid file is rewritten for it.
  if (*listener && wp::is_our_orvik_core_process(**listener, *exe)) {
    owned_pid_ = **listener;
    ORVIK_TRY(write_pid_file(**listener));
    state_ = ComponentState::Running;
    started_with_ = config_;
    log::trace(kTarget, "orvik-core: start: adopted existing listener pid={}", **listener);
    return Ok();
  }

  // An owned pid that is not the listener is a leftover. Its processes are collected before
  // owned_pid_ is cleared, then ended, and the port must fall free before the pid file, job and
  // child are dropped.
  if (owned_pid_) {
    log::warn(kTarget, "orvik-core: start: killing leftover our process pid={} before respawn", *owned_pid_);
    // The pid may have been reused since it was recorded: only what is verified ours is killed.
    const component::OwnProcesses leftover = own_processes();
    owned_pid_.reset();
    ORVIK_TRY(component::end_all(leftover, options_.kill_wait, "orvik-core"));
    ORVIK_TRY(wp::wait_until_port_free(*port, options_.port_free_limit));
    remove_pid_file();
    job_.reset();
    release_child();
  }

  std::error_code ec;
  // Only checks that the asset directory resolves; a failure is reported with the asset path, and
  // the resolved path itself is unused.
  const fs::path resolved = fs::canonical(app_.asset_dir, ec);
  (void)resolved;
  if (ec) {
    IoError e = IoError::from_error_code(ec);
    return io_error(e.kind, "canonicalize asset_location " + quoted_form(app_.asset_dir) + ": " + e.text());
  }

  const fs::path log_file = app_.runtime_dir / kLogFile;
  // Removing the old log gives each launch a fresh file, and the removal stays confined to the
  // runtime directory.
  if (text::exists_quiet(log_file)) {
    if (Status removed = confined::remove_file(app_.runtime_dir, kLogFile); !removed.ok()) {
      const IoError& e = removed.error();
      log::error(kTarget, "Could not remove old log file at {} error {}", quoted_form(log_file), e.debug());
      return io_error(e.kind, "remove_file " + quoted_form(log_file) + ": " + e.text());
    }
  }
  // Created empty for the application, which writes it as the service account.
  ORVIK_TRY(confined::write_file(app_.runtime_dir, kLogFile, "", 0644, confined::Owner::Account));

  // No launch of its own for the Linux kind.
  if (options_.os != SupportedOsType::Windows)
    return refuse_unsupported_os(kTarget, state_, "Unsupported OS", "Trying to start in unsupported OS");
  ORVIK_TRY(windows_start());

  // Worked example with self_tests=25: wait, then test, and on each failure wait again; after the
  // 25th failing test, waited takes that test's error. An application that ends during any wait
  // makes waited an error at once. With self_tests=0, tries is 1 and one failed test ends the
  // loop.
  Status waited = await_launched(options_.start_pause);
  const int tries = std::max(1, options_.self_tests);
  for (int i = 1; waited.ok(); ++i) {
    Status st = self_test();
    if (st.ok()) break;
    waited = await_launched(options_.start_pause);
    if (waited.ok() && i >= tries) waited = st;
  }
  // The failed launch is stopped; a stop error wins over the launch error, otherwise the launch
  // error is returned.
  if (!waited.ok()) {
    Status s = stop();
    return s.ok() ? waited : s;
  }
  log::trace(kTarget, "orvik-core: start: server endpoint is alive");

  // The run request carries credentials: only our launched application may receive it.
  ORVIK_TRY(check_listener_is_ours(*port, *exe));
  // The section is recorded in started_with_ only after the run request succeeds, so a failed
  // start leaves the previous one for reconfigure and reinstall.
  ORVIK_TRY(run_request(config_, options_.run_request_limit));
  state_ = ComponentState::Running;
  started_with_ = config_;
  return Ok();
}

// Three answers: none when the listener lies in the tree of owned_pid_ and runs our node, 0 when
// nobody listens, and otherwise the listener's pid. Without an owned pid, every listener counts as
// foreign.
Result<std::optional<std::uint32_t>> OrvikCoreInstance::foreign_listener(std::uint16_t port, const fs::path& exe) const {
  auto listener = wp::tcp_listener_pid(port, {owned_pid_});
  if (!listener.ok()) return listener.error();
  if (*listener && owned_pid_ && in_tree(*owned_pid_, **listener) && wp::is_our_orvik_core_process(**listener, exe))
    return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(listener->value_or(0));
}

// Turns foreign_listener's answer into errors: NotConnected for an empty port, AddrInUse naming
// the holding process.
Status OrvikCoreInstance::listener_of_ours(std::uint16_t port, const fs::path& exe) const {
  auto foreign = foreign_listener(port, exe);
  if (!foreign.ok()) return foreign.error();
  if (!*foreign) return Ok();
  if (**foreign == 0)
    return IoError(IoErrorKind::NotConnected, "orvik-core: nobody listens on port " + std::to_string(port));
  return IoError(IoErrorKind::AddrInUse, "orvik-core: port " + std::to_string(port) + " is held by " +
                                             component::describe_process(static_cast<pid_t>(**foreign)) +
                                             ", which is not the launched core application");
}

// Same decision as listener_of_ours, but each refusal is logged and says that the run request was
// not sent.
Status OrvikCoreInstance::check_listener_is_ours(std::uint16_t port, const fs::path& exe) {
  auto foreign = foreign_listener(port, exe);
  if (!foreign.ok()) return foreign.error();
  if (!*foreign) return Ok();
  if (**foreign == 0) {
    log::error(kTarget, "orvik-core: start: nobody listens on port {}; the run request is not sent", port);
    return IoError(IoErrorKind::NotConnected,
                   "orvik-core: no process listens on port " + std::to_string(port) + "; the run request was not sent");
  }
  std::uint32_t l = **foreign;
  log::error(kTarget, "orvik-core: start: port {} is held by pid {}, not by the launched application {}; "
             "the run request is not sent", port, l, wp::optional_pid_text(owned_pid_));
  return IoError(IoErrorKind::AddrInUse, "port " + std::to_string(port) + " is held by pid " + std::to_string(l) +
                                             " which is not the launched core application; the run request was not sent");
}

// The firewall rule is best effort: a failure is only traced and the launch goes on.
Status OrvikCoreInstance::windows_start() {
  auto port = checked_port(config_.port);
  if (!port.ok()) return port.error();

  Status fw = platform::firewall::add_inbound_tcp_rule("OrvikCORE", *port);
  if (!fw.ok())
    log::trace(kTarget, "failed to add firewall rule for port {} err={}", *port, fw.error().debug());
  else
    log::trace(kTarget, "added firewall rule for port {}", *port);

  auto exe = nodejs_.get_executable_path();
  if (!exe.ok()) return exe.error();
  // Paths that are not valid UTF-8 are refused before anything is spawned.
  if (!is_valid_utf8(exe->string())) return IoError(IoErrorKind::InvalidData, "invalid node executable path");
  const fs::path program = platform::paths::plain_path(*exe).lexically_normal();
  log::trace(kTarget, "orvik_core: windows_start: exe={}", program.string());
  if (!is_valid_utf8(app_.asset_dir.string())) return IoError(IoErrorKind::InvalidData, "invalid asset path");
  const fs::path log_dest = app_.runtime_dir / kLogFile;
  if (!is_valid_utf8(log_dest.string())) return IoError(IoErrorKind::InvalidData, "invalid log dest path");

  proc::SpawnOptions o;
  o.program = program;
  o.args = {"--unhandled-rejections=warn", "main.js"};
  o.working_dir = platform::paths::plain_path(app_.asset_dir);
  // PORT is the checked port's decimal text, and LOG_DEST points node at the log file that start
  // recreated.
  o.env_set = {{"NODE_ENV", "production"},
               {"PORT", std::to_string(config_.port)},
               {"LOG_DEST", platform::paths::plain_path(log_dest).string()}};
  o.stdout_mode = proc::Stdio::Inherit;
  o.stderr_mode = proc::Stdio::Inherit;
  o.new_process_group = true;  // the job kills the group
  // Run as root, the application runs as the service account. It writes its log and files of its own in
  // its working directory; its code stays ours.
  o.user = platform::account::component_account();
  // The asset directory is handed to the service account before the spawn, so the application can
  // write its own files there.
  ORVIK_TRY(confined::give_to(confined::Owner::Account, app_.asset_dir, {}));
  auto child = proc::spawn(o);
  if (!child.ok()) {
    log::error(kTarget, "server application could not be started.");
    return IoError(IoErrorKind::Other, "Attempt to run server application failed " + child.error().debug());
  }
  // owned_pid_ and child_ are set before the job is made, so a job failure only warns and
  // holds_job() then reports false.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  owned_pid_ = pid;
  child_ = std::move(*child);

  auto job = wp::create_kill_on_close_job();
  if (!job.ok()) {
    log::warn(kTarget, "orvikcore: windows: failed to create job object: {}", job.error().text());
  } else if (Status a = wp::assign_pid_to_job(*job, pid); !a.ok()) {
    log::warn(kTarget, "orvikcore: windows: failed to assign pid {} to job object: {}", pid, a.error().text());
  } else {
    // The previous job handle is released before the new one is taken.
    job_.reset();
    job_ = std::move(*job);
  }

  // The pid file is written last; if that fails, the child still runs and owned_pid_ still names
  // it.
  ORVIK_TRY(write_pid_file(pid));
  state_ = ComponentState::Running;
  return Ok();
}

// Creates the runtime directory first, then writes the plain decimal pid that parse_pid_text reads
// back.
Status OrvikCoreInstance::write_pid_file(std::uint32_t pid) {
  ORVIK_TRY(file_system::try_create_or_err(app_.runtime_dir));
  Status w = confined::write_file(app_.runtime_dir, pid_file().filename(), std::to_string(pid), 0644);
  if (!w.ok()) return io_error(w.error().kind, "write pid file " + quoted_form(pid_file()) + ": " + w.error().text());
  return Ok();
}

// A failed removal is only logged; no caller's result depends on it.
void OrvikCoreInstance::remove_pid_file() {
  // Nothing depends on it, but a pid file that stays names a process that is gone.
  if (Status s = confined::remove_file(app_.runtime_dir, pid_file().filename()); !s.ok())
    log::warn(kTarget, "orvikcore: cannot remove {}: {}", quoted_form(pid_file()), s.error().debug());
}

// Sources, in order of trust: a live unreaped child (its tree and process group, returned alone),
// else pids claimed from owned_pid_ and the pid file, plus an unrecorded port holder running our
// node. If the node path cannot be resolved, the result is empty.
component::OwnProcesses OrvikCoreInstance::own_processes() {
  component::OwnProcesses own;
  auto exe = nodejs_.get_executable_path();
  if (!exe.ok()) return own;
  own.program = *exe;
  // The application this object launched: its tree and the group the job kills.
  if (child_ && !child_->reaped()) {
    auto done = child_->try_wait();  // reaps it once it has ended
    // A successful try_wait without an exit status means the child still runs.
    if (done.ok() && !done->has_value()) {
      own.roots.push_back(child_->pid());
      own.group = child_->pid();
      return own;
    }
  }
  // No child of ours (the job ends the application with the service process that launched it): the
  // adopted pid and the pid file, which the account can rewrite, claim it.
  for (std::optional<std::uint32_t> pid : {owned_pid_, read_pid_file()})
    if (pid)
      if (auto p = proc::valid_pid(*pid)) own.claimed.push_back(*p);
  // Also a node of this installation that listens on the port without a record (its pid file gone).
  if (auto port = checked_port(config_.port); port.ok()) {
    auto holder = component::port_holder(*port, component::OwnProcesses{.program = *exe}, own.claimed);
    // The pids already claimed are passed in, so port_holder can tell the holder apart from them
    // before it is added.
    if (holder.ok() && holder->ours) own.claimed.push_back(*holder->pid);
  }
  return own;
}

// Any read failure, including a missing file or one over the size cap, gives none, as does
// unparsable text.
std::optional<std::uint32_t> OrvikCoreInstance::read_pid_file() const {
  auto text = confined::read_file(app_.runtime_dir, pid_file().filename(), confined::kAccountValueFileCap);
  if (!text.ok()) return std::nullopt;
  return parse_pid_text(*text);
}

// Cases: with no listener, a live pid-file process running our node is adopted, otherwise the
// stale entry is removed and nothing is owned. A listener that is not our node is AddrInUse. Our
// node listening is adopted, and the pid file is rewritten when it disagrees.
Status OrvikCoreInstance::reconcile_windows_process() {
  auto port = checked_port(config_.port);
  if (!port.ok()) return port.error();
  auto exe = nodejs_.get_executable_path();
  if (!exe.ok()) return exe.error();

  const std::optional<std::uint32_t> file_pid = read_pid_file();
  auto listener_r = wp::tcp_listener_pid(*port, {owned_pid_, file_pid});
  if (!listener_r.ok()) return listener_r.error();
  const std::optional<std::uint32_t> listener = *listener_r;
  wp::log_reconcile(*port, listener, file_pid);

  if (!listener) {
    if (file_pid && wp::process_exists(*file_pid) && wp::is_our_orvik_core_process(*file_pid, *exe)) {
      owned_pid_ = file_pid;
      return Ok();
    }
    if (file_pid) {
      log::warn(kTarget, "orvikcore: windows: removing stale pid file entry {}", *file_pid);
      remove_pid_file();
    }
    owned_pid_.reset();
    return Ok();
  }
  if (!wp::is_our_orvik_core_process(*listener, *exe))
    return IoError(IoErrorKind::AddrInUse, "port " + std::to_string(*port) + " is held by pid " +
                                               std::to_string(*listener) + " which is not our node.exe (" +
                                               plain_form(platform::paths::plain_path(*exe)) + ")");
  // Comparing the optionals also treats a missing pid file as differing, so it gets rewritten.
  if (file_pid != listener) {
    log::warn(kTarget, "orvikcore: windows: pid file stale ({}); adopting listener pid {}",
              wp::optional_pid_text(file_pid), *listener);
    ORVIK_TRY(write_pid_file(*listener));
  }
  owned_pid_ = listener;
  return Ok();
}

// Processes are collected before reconciling because reconciliation may clear owned_pid_ or delete
// the pid file, which would lose their pids; a failed reconcile does not stop the stop.
Status OrvikCoreInstance::stop() {
  // What ran before the reconciliation is ours to end too.
  const component::OwnProcesses before = own_processes();
  if (Status r = reconcile_windows_process(); !r.ok())
    log::warn(kTarget, "orvikcore: stop: reconcile failed (the stop goes on): {}", r.error().text());
  auto port = checked_port(config_.port);
  if (!port.ok()) return port.error();

  // Each process is verified ours as it is killed: a remembered pid may have ended and been reused by another
  // program since, and the pid file may name anything.
  if (owned_pid_) log::info(kTarget, "orvikcore: windows: stopping process tree pid={}", *owned_pid_);
  // Listed before the kill so the trace below can name each pid that is gone afterwards.
  const std::vector<pid_t> members = component::live_members(before);
  Status ended = component::end_all(before, options_.kill_wait, "orvik-core");
  for (pid_t p : members)
    if (!proc::process_running(p)) log::trace(kTarget, "orvikcore: windows: terminated pid={}", p);
  // The child is killed and reaped whatever end_all reported; both results are ignored.
  if (child_) {
    (void)child_->signal(SIGKILL);
    (void)child_->wait();
    child_.reset();
  }
  job_.reset();
  owned_pid_.reset();
  // The child, job and owned pid are already dropped, so an Error state here leaves only the pid
  // file as a record.
  if (!ended.ok()) {
    state_ = ComponentState::Error;
    log::error(kTarget, "orvikcore: stop: {}", ended.error().text());
    return ended.error();
  }
  // Only a listener of ours is waited for: another program on the port is none of this component's
  // processes (a start refuses it).
  auto foreign = wp::wait_until_port_left(*port, options_.port_free_limit, [&](std::uint32_t p) {
    // A listener counts as ours when it runs the node recorded before the stop or belongs to the
    // collected processes.
    return (!before.program.empty() && wp::is_our_orvik_core_process(p, before.program)) ||
           component::owns(before, static_cast<pid_t>(p));
  });
  if (!foreign.ok()) return foreign.error();
  if (*foreign)
    log::warn(kTarget, "orvikcore: stop: port {} is held by {}, which is not ours; not waiting for it", *port,
              component::describe_process(static_cast<pid_t>(**foreign)));
  // The pid file is removed and Stopped is set only once the port wait has succeeded.
  remove_pid_file();
  state_ = ComponentState::Stopped;
  return Ok();
}

// Order: decide was_running, check the new section, stop, take the section, start only if it ran,
// and on failure restart with the section it last ran with.
Status OrvikCoreInstance::reconfigure(const std::optional<OrvikCoreConfig>& section) {
  // Whether it ran is the process's word, not the last check's: a check on a changed section fails while
  // the application still runs.
  const component::OwnProcesses own = own_processes();
  const bool was_running = state_ == ComponentState::Running || component::running(own);
  // A refused section, or a port the application could not listen on, is refused while it still runs as it
  // was.
  if (section) {
    ORVIK_TRY(check_configuration(*section));
    if (was_running) ORVIK_TRY(component::check_port_not_foreign("orvik-core", section->port, own));
  }
  // The section it runs with (a modify may have handed over the new one already).
  const OrvikCoreConfig before = served();
  ORVIK_TRY(stop());
  // The new section is taken even when the application was not running, so the next start uses it.
  if (section) config_ = section->clone();
  if (!was_running) return Ok();
  Status started = start();
  if (started.ok()) return Ok();
  // The application runs again as it did; the answer stays why the new section failed.
  IoError failed = started.error();
  log::error(kTarget, "orvik-core: reconfigure: {}; starting it again with the section it ran with", failed.text());
  // Rolls back to what ran; a second failure is appended to the first error's message, which is
  // returned in both cases.
  config_ = before;
  if (Status again = start(); !again.ok()) {
    log::error(kTarget, "orvik-core: reconfigure: the start with the section it ran with failed too: {}",
               again.error().text());
    failed.message += "; the start with the section it ran with failed too: " + again.error().text();
  }
  return failed;
}

// Running is judged from live processes as well as state_, and stop is handed over as the callback
// to end it before removal.
Status OrvikCoreInstance::uninstall() {
  const bool running = state_ == ComponentState::Running || component::running(own_processes());
  ORVIK_TRY(component::uninstall_application(app_, running, [this] { return stop(); }));
  state_ = ComponentState::Uninitialized;
  return Ok();
}

// The current log is preferred; without it, the older log whose path sorts last is read, for
// example "serverapp.log.2" over "serverapp.log.1".
Result<std::string> OrvikCoreInstance::logs(std::uint64_t lines) {
  const fs::path current = app_.runtime_dir / kLogFile;
  if (text::exists_quiet(current)) return confined::read_last_lines(app_.runtime_dir, kLogFile, lines);

  std::error_code ec;
  fs::directory_iterator it(app_.runtime_dir, ec);
  if (ec) return IoError::from_error_code(ec);  // a missing directory too: the listing failed
  std::vector<fs::path> candidates;
  // An entry that cannot be read is skipped: its error is no failure of the listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Names that are not valid UTF-8 are never candidates.
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && name.rfind(kLogPrefix, 0) == 0) candidates.push_back(it->path());
  }
  // No current log and no older ones means nothing to read.
  if (candidates.empty())
    return IoError(IoErrorKind::InvalidData, "service not started or log files got deleted.");
  std::sort(candidates.begin(), candidates.end());
  return confined::read_last_lines(app_.runtime_dir, candidates.back().filename(), lines);
}

// before_reinstall decides from force and whether the application runs, and fetches Node.js. The
// stop only happens when reinstall calls change.begin after the new tree is judged, and a restart
// is given the section of the last good start.
Status OrvikCoreInstance::reinitialized(bool force, bool purge, const std::string& version) {
  auto running = component::before_reinstall(
      app_, version, force,
      [this] { return check_status() == ComponentState::Running || component::running(own_processes()); },
      [this] { return nodejs_.fetch(); });
  if (!running.ok()) return running.error();
  // Started again, it gets the section it ran with (as a failed reconfigure does).
  component::RunningChange change(kTarget, app_.name, *running, [this] { return stop(); }, [this] {
    if (started_with_) config_ = *started_with_;
    return start(std::nullopt);
  });
  return change.end(reinstall(purge, version, [&] { return change.begin(); }));
}

// Same reinstall with a begin that does nothing: no stop and no restart are arranged.
Status OrvikCoreInstance::reset_and_prepare(bool purge, const std::string& version) {
  return reinstall(purge, version, [] { return Ok(); });
}

// The unpacked tree is judged by check_assets, Node.js is prepared through
// dependency::prepared_for, and reinstall_tracked keeps state_ up to date through the reference
// passed to it.
Status OrvikCoreInstance::reinstall(bool purge, const std::string& version, const std::function<Status()>& begin) {
  return component::reinstall_tracked(app_, {version, purge, true, [this](const fs::path& tree) { return check_assets(tree); }, [this](const fs::path&) { return dependency::prepared_for(kTarget, "nodejs", app_.name, nodejs_.prepare()); }, begin}, state_);
}

Result<std::optional<std::string>> OrvikCoreInstance::finish_reinstall() {
  return component::finish_reinstall(component::installation_of(app_));
}

void OrvikCoreInstance::reinstall_recorded(const std::string& version) {
  component::reinstall_recorded(component::installation_of(app_), version);
}

// The assets are checked in place only after the install and the Node.js preparation succeed.
Status OrvikCoreInstance::prepare(const std::string& version) {
  // The download verifies a cached package even when the assets are there.
  ORVIK_TRY(component::install_application(app_, version, component::Fetch::Always, "nodejs",
                                           [this] { return nodejs_.prepare(); }));
  return prepare_internal();
}

Status OrvikCoreInstance::prepare_internal() { return check_assets(app_.asset_dir); }

// main.js is checked before node_modules; the second path is the installed location named in the
// error when a file is missing.
Status OrvikCoreInstance::check_assets(const fs::path& tree) const {
  ORVIK_TRY(file_system::exists_or_err(tree / "main.js", app_.asset_dir / "main.js"));
  log::trace(kTarget, "found main.js.");
  ORVIK_TRY(file_system::exists_or_err(tree / "node_modules", app_.asset_dir / "node_modules"));
  log::trace(kTarget, "found node_modules.");
  return Ok();
}

}  // namespace orvik::orvikcore
