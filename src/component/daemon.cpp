#include "component/daemon.h"

#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "common/text.h"
#include "component/running_change.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/account.h"
#include "platform/firewall.h"
#include "platform/services.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::component {
namespace fs = std::filesystem;
namespace proc = platform::process;
namespace svc = platform::services;

DaemonComponent::DaemonComponent(const fs::path& root, DaemonNames names, DaemonOptions options)
    : names_(std::move(names)),
      options_(options),
      target_("orvik_bus::" + names_.component + "::manager"),
      base_dir_(root),
      assets_dir_(root / "assets" / names_.component),
      runtime_dir_(root / "runtime" / names_.component) {
  log::trace(target_, "{}: manager: new {} instance created.", names_.component, names_.component);
}

std::string DaemonComponent::prefix(const char* step) const {
  return names_.component + ": manager: " + step + ": ";
}

std::string DaemonComponent::windows_server_text() const {
  return fs::path(names_.linux_server).filename().string() + ".exe";
}

Status DaemonComponent::refuse_unsupported(const char* step, const char* detail) {
  if (options_.os != SupportedOsType::NotSupported) return Ok();
  return refuse_unsupported_os(target_, state_, prefix(step) + "unsupported OS", detail);
}

Status DaemonComponent::remove_old_log(const char* step) const {
  if (!text::exists_quiet(runtime_log_path())) return Ok();
  log::trace(target_, "{}removing old log files.", prefix(step));
  return confined::remove_file(runtime_dir_, runtime_log_path().filename());
}

Status DaemonComponent::remove_pid_file() const {
  return confined::remove_file(runtime_dir_, runtime_pid_path().filename());
}

// A rule that cannot be recorded does not stop the start: the server still serves this host.
void DaemonComponent::open_firewall(int port) const {
  std::string rule = text::replace_placeholders(names_.firewall_rule, {{"$port", std::to_string(port)}});
  if (Status fw = platform::firewall::add_inbound_tcp_rule(names_.service, port); !fw.ok())
    log::trace(target_, "failed to add {} err={}", rule, fw.error().debug());
  else
    log::trace(target_, "added {}", rule);
}

// ---- start -----------------------------------------------------------------------------------------------

Status DaemonComponent::start() {
  if (check_status() == ComponentState::Running) {
    log::trace(target_, "{}{} is already running", prefix("start"), names_.component);
    return Ok();
  }
  ORVIK_TRY(refuse_unsupported("start", "Trying to start in unsupported OS"));
  // A server of ours that fails the check (a section changed since it started, a hang) is neither stopped
  // nor started a second time: a reconfiguration applies a new section. A registration that cannot be read
  // tells nothing here: the service start below fails on it.
  auto own = own_processes();
  if (own.ok() && running(*own)) {
    const std::string which = describe_process(live_members(*own).front());
    log::error(target_, "{}{} runs ({}) but does not pass its check; it is left running", prefix("start"),
               names_.component, which);
    return IoError(IoErrorKind::AlreadyExists, prefix("start") + names_.component + " runs (" + which +
                                                   ") but does not pass its check; it was left running");
  }
  return options_.os == SupportedOsType::Windows ? start_windows() : start_linux();
}

Result<OwnProcesses> DaemonComponent::own_processes() const {
  OwnProcesses own;
  if (options_.os == SupportedOsType::Windows) {
    auto s = svc::open(names_.service);
    if (!s.ok()) {
      if (svc::service_does_not_exist(s.error())) return own;
      return s.error();
    }
    auto st = s->query_status();
    if (!st.ok()) return st.error();
    // The service layer checks the recorded pid against its start time: a reused pid is not reported.
    if (st->state != svc::ServiceState::Stopped && st->pid) own.roots.push_back(*st->pid);
    return own;
  }
  // The daemon left the group it was launched in: its pid file (which the account can write) claims it.
  const std::optional<std::uint64_t> recorded = pid_ ? pid_ : pid_file::peek(pid_daemon());
  if (recorded) {
    if (auto p = proc::valid_pid(static_cast<std::int64_t>(std::min<std::uint64_t>(*recorded, INT64_MAX))))
      own.claimed.push_back(*p);
  }
  own.program = linux_server_path();
  return own;
}

Result<bool> DaemonComponent::server_runs() const {
  auto own = own_processes();
  if (!own.ok()) return own.error();
  return running(*own);
}

Status DaemonComponent::check_listener_ours() const {
  auto own = own_processes();
  if (!own.ok()) return IoError(own.error().kind, names_.component + ": cannot tell its processes: " + own.error().text());
  const int port = this->port();
  if (!text::port_in_range(port))
    return IoError(IoErrorKind::InvalidInput, names_.component + ": port " + std::to_string(port) + " is out of range");
  return check_port_ours(names_.component, port, *own);
}

bool DaemonComponent::listener_is_ours() const {
  const Status ours = check_listener_ours();
  if (!ours.ok()) log::trace(target_, "{}{}", prefix("check_status"), ours.error().text());
  return ours.ok();
}

Status DaemonComponent::start_windows() {
  const char* step = "windows_start";
  auto server = windows_server();
  if (!server) return IoError(IoErrorKind::NotFound, prefix(step) + windows_server_text() + " not found");
  ORVIK_TRY(file_system::exists_or_err(*server));
  log::trace(target_, "{}found {}.", prefix(step), windows_server_text());
  ORVIK_TRY(file_system::exists_or_err(runtime_conf_path()));
  ORVIK_TRY(check_service_environment());
  ORVIK_TRY(remove_old_log(step));
  const int port = this->port();
  if (!text::port_in_range(port))
    return IoError(IoErrorKind::InvalidInput,
                   prefix(step) + "port " + std::to_string(port) + " is out of range (1-65535)");
  // Nothing of ours runs here: any listener belongs to another program, which our server could not
  // displace.
  ORVIK_TRY(check_port_not_foreign(names_.component, port, OwnProcesses{}));
  open_firewall(port);
  ORVIK_TRY(before_launch());
  if (Status s = start_service(); !s.ok())
    return IoError(IoErrorKind::Other, prefix(step) + names_.start_failed + s.error().debug());
  log::trace(target_, "{} service started", names_.service_title);
  ORVIK_TRY(wait_service_running());
  pid_.reset();
  state_ = ComponentState::Running;
  return Ok();
}

Status DaemonComponent::start_linux() {
  if (const int port = this->port(); text::port_in_range(port))
    ORVIK_TRY(check_port_not_foreign(names_.component, port, OwnProcesses{}));
  ORVIK_TRY(remove_pid_file());
  pid_.reset();
  ORVIK_TRY(launch_linux());
  auto value = pid_file::await(pid_daemon(), options_.start_attempts, options_.pause);
  if (!value.ok()) return value.error();
  pid_ = *value;
  state_ = ComponentState::Running;
  return Ok();
}

Status DaemonComponent::launch_linux() {
  const char* step = "linux_start";
  const fs::path server = linux_server_path();
  ORVIK_TRY(file_system::exists_or_err(server));
  log::trace(target_, "{}found {}.", prefix(step), server.filename().string());
  ORVIK_TRY(file_system::exists_or_err(runtime_conf_path()));
  ORVIK_TRY(remove_old_log(step));
  ORVIK_TRY(before_launch());
  proc::SpawnOptions o = local_program(server);
  o.args = linux_arguments();
  // The daemon keeps running in the background: it must not hold pipes of ours.
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto child = proc::spawn(o);
  if (!child.ok()) {
    log::error(target_, "{}could not start {} with {}.", prefix(step), names_.linux_launch,
               quoted_form(runtime_conf_path()));
    return IoError(IoErrorKind::Other, prefix(step) + "attempt to run " + server.filename().string() + " failed");
  }
  // The launched program forks the daemon and ends; the pid file tells the rest. One that failed has
  // started no daemon: no pid file will come.
  auto ended = child->wait_with_output(options_.program_limit);
  if (!ended.ok()) return ended.error();
  if (!ended->status.success())
    return IoError(IoErrorKind::Other, prefix(step) + server.filename().string() + " ended right after its start (" +
                                           ended->status.describe() + "); its log: " + quoted_form(runtime_log_path()));
  return Ok();
}

pid_file::Daemon DaemonComponent::pid_daemon() const {
  return pid_file::Daemon{names_.component, runtime_pid_path(), names_.pid_trim_blanks,
                          prefix("start") + names_.pid_unreadable};
}

// ---- the service -----------------------------------------------------------------------------------------

Status DaemonComponent::start_service() {
  auto s = svc::open(names_.service);
  if (!s.ok()) return s.error();
  return s->start({kStartArgument});
}

Status DaemonComponent::wait_service_running() {
  const std::string head = names_.component + ": manager: ";
  for (int i = 0; i < options_.start_attempts; ++i) {
    auto s = svc::open(names_.service);
    if (!s.ok()) return IoError(IoErrorKind::Other, head + "open " + names_.service_title + " service: " + s.error().debug());
    auto st = s->query_status();
    if (!st.ok())
      return IoError(IoErrorKind::Other,
                     head + "query " + names_.service_title + " service status: " + st.error().debug());
    // The program ended already (its port taken, a bad configuration): waiting longer changes nothing. The
    // service layer cannot tell its exit status (the process was not its child); the server's log can.
    if (st->state == svc::ServiceState::Stopped)
      return IoError(IoErrorKind::Other, head + names_.service_title +
                                             " service ended right after its start; its log: " +
                                             quoted_form(runtime_log_path()));
    // Running counts once the server's own process listens on its port (the service layer reports Running
    // as soon as the program was launched, before it accepts connections).
    if (st->state == svc::ServiceState::Running && st->pid) {
      const int port = this->port();
      if (text::port_in_range(port)) {
        auto holder = port_holder(port, OwnProcesses{.roots = {*st->pid}});
        if (holder.ok() && holder->ours) return Ok();
      }
    }
    std::this_thread::sleep_for(options_.pause);
  }
  auto total = std::chrono::duration_cast<std::chrono::seconds>(options_.pause * options_.start_attempts).count();
  return IoError(IoErrorKind::TimedOut, head + names_.service_title + " service did not reach Running within " +
                                            std::to_string(total) + " seconds");
}

Status DaemonComponent::remove_service_registration() {
  auto s = svc::open(names_.service);
  if (!s.ok()) {
    log::error(target_, "{} has not been started on this machine {}", names_.service, s.error().debug());
    return Ok();
  }
  ORVIK_TRY(s->mark_for_delete());
  auto st = s->query_status();
  if (!st.ok()) {
    // Marked for deletion and not running: already removed.
    if (!svc::service_does_not_exist(st.error())) return st.error();
  } else if (st->state != svc::ServiceState::Stopped) {
    ORVIK_TRY(s->stop(options_.pause * options_.stop_checks));
  }
  log::trace(target_, "{}", names_.service_removed);
  return Ok();
}

// ---- stop ------------------------------------------------------------------------------------------------

Status DaemonComponent::stop() {
  auto own = own_processes();
  // The recorded state only decides when nothing of ours runs, or when that cannot be told (then the
  // service stop below meets the same failure).
  if (!own.ok() && state_ != ComponentState::Running) return own.error();
  const OwnProcesses known = own.ok() ? *own : OwnProcesses{};
  if (own.ok() && !running(known) && state_ != ComponentState::Running) return Ok();
  ORVIK_TRY(refuse_unsupported("stop", "Trying to stop in unsupported OS"));
  ORVIK_TRY(options_.os == SupportedOsType::Windows ? stop_windows(known) : stop_linux());
  return verify_ended(known);
}

Status DaemonComponent::verify_ended(const OwnProcesses& own) {
  Status ended = await_ended(own, options_.pause * options_.stop_checks, names_.component);
  if (ended.ok()) return Ok();
  state_ = ComponentState::Error;
  log::error(target_, "{}{}", prefix("stop"), ended.error().text());
  return IoError(IoErrorKind::Other, prefix("stop") + ended.error().text());
}

Status DaemonComponent::stop_windows(const OwnProcesses& own) {
  auto fail = [&](const IoError& e) {
    return IoError(IoErrorKind::Other, prefix("stop") + "failed to stop " + names_.service_noun + " " + e.debug());
  };
  auto s = svc::open(names_.service);
  if (!s.ok()) return fail(s.error());
  // Recorded as running, but its process has ended already.
  if (!running(own)) {
    state_ = ComponentState::Stopped;
    return Ok();
  }
  if (Status st = s->stop(options_.pause * options_.stop_checks); !st.ok()) return fail(st.error());
  auto stopped = s->await_stopped(options_.stop_checks, options_.pause);
  if (!stopped.ok()) {
    if (!names_.stop_outlives_failed_query) return fail(stopped.error());
    log::error(target_, "{}query {} status: {}", prefix("stop"), names_.service_noun, stopped.error().debug());
  }
  if (!stopped.ok() || !*stopped)
    log::error(target_, "{}{} did not report Stopped after {} checks", prefix("stop"), names_.service_noun,
               options_.stop_checks);
  state_ = ComponentState::Stopped;
  return Ok();
}

Status DaemonComponent::stop_linux() {
  auto value = pid_file::for_stop(pid_daemon(), pid_);
  if (!value.ok()) return value.error();
  pid_ = *value;
  ORVIK_TRY(pid_file::kill_or_forget(pid_daemon(), *pid_, linux_server_path()));
  state_ = ComponentState::Stopped;
  return Ok();
}

// ---- installation ----------------------------------------------------------------------------------------

Status DaemonComponent::uninstall() {
  // Nothing is removed under a running server.
  ORVIK_TRY(stop());
  ORVIK_TRY(remove_service());
  // What a finished change left goes too, its journal beside the assets with it.
  ORVIK_TRY(finish_for_uninstall(installation()));
  if (text::exists_quiet(runtime_dir_)) ORVIK_TRY(file_system::backup_or_purge_dir(runtime_dir_, true));
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir_));
  state_ = ComponentState::Uninitialized;
  return Ok();
}

Result<std::string> DaemonComponent::logs(std::uint64_t lines) const {
  if (!text::exists_quiet(runtime_log_path()))
    return IoError(IoErrorKind::InvalidData, prefix("logs") + "service not started or log files got deleted.");
  return confined::read_last_lines(runtime_dir_, runtime_log_path().filename(), lines);
}

Status DaemonComponent::reinitialized(bool force, bool purge) {
  const bool checked_running = check_status() == ComponentState::Running;
  auto runs = server_runs();
  if (!runs.ok()) return runs.error();
  const bool running = checked_running || *runs;
  if (running && !force) return reinit_running_error();
  ORVIK_TRY(check_journal(installation(), force));
  // A refused value, or a download that cannot be had, leaves the installed component as it was.
  ORVIK_TRY(check_default_configuration());
  ORVIK_TRY(package_manager::download_package(names_.package, names_.component, options_.os));
  ORVIK_TRY(fetch_dependencies());
  const std::function<void()> put_back_settings = kept_settings();
  RunningChange change(target_.c_str(), names_.component, running, [this] { return stop(); },
                       [this] { return start(); });
  ORVIK_TRY(change.begin());
  Status s = reset_and_prepare(purge);
  state_ = s.ok() ? ComponentState::Initialized : ComponentState::Uninitialized;
  // The configuration file is as it was again: so is the section that names its port.
  if (!s.ok()) put_back_settings();
  return change.end(std::move(s));
}

Status DaemonComponent::reset_and_prepare(bool purge) {
  ORVIK_TRY(check_default_configuration());
  // The registration stays until prepare registers the component again (the same program and arguments): a
  // cut change never leaves a component that no start can start.
  return renew_data(installation(), purge, [&]() -> Status {
    ORVIK_TRY(remove_pid_file());
    pid_.reset();
    ORVIK_TRY(file_system::try_create_or_err(runtime_dir_));
    state_ = ComponentState::Uninitialized;
    return prepare();
  });
}

Result<std::optional<std::string>> DaemonComponent::finish_reinstall() {
  return component::finish_reinstall(installation());
}

Installation DaemonComponent::installation() const {
  Installation in{target_.c_str(), names_.component, assets_dir_, reinit_dir()};
  // Redis keeps its data in a directory beside its configuration file; the broker's data directory holds it.
  if (runtime_conf_path().parent_path() == in.data_dir.parent_path())
    in.beside.push_back(runtime_conf_path().filename().native());
  return in;
}

Status DaemonComponent::prepare() {
  ORVIK_TRY(package_manager::download_package(names_.package, names_.component, options_.os));
  if (!file_system::exists_or_err(assets_dir_).ok())
    ORVIK_TRY(package_manager::extract_package(names_.package, assets_dir_));
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir_));
  ORVIK_TRY(prepare_runtime());
  ORVIK_TRY(refuse_unsupported("prepare", ""));
  if (state_ != ComponentState::Uninitialized) {
    log::trace(target_, "{}this instance is already running", prefix("prepare"));
    return Ok();
  }
  if (options_.os == SupportedOsType::Windows) {
    ORVIK_TRY(windows_prepare());
    ORVIK_TRY(write_default_configuration());
    ORVIK_TRY(windows_registration());
  } else {
    ORVIK_TRY(linux_prepare());
    ORVIK_TRY(write_default_configuration());
  }
  state_ = ComponentState::Initialized;
  return Ok();
}

Status DaemonComponent::reconfigure_with(std::optional<int> new_port, const std::function<Status()>& rewrite,
                                         const std::function<Status()>& restore) {
  // Whether it ran is the process's word, not the last check's: a check on a changed section fails while
  // the server still runs.
  auto own = own_processes();
  if (!own.ok()) return own.error();
  const bool was_running = running(*own) || state_ == ComponentState::Running;
  if (was_running && new_port) ORVIK_TRY(check_port_not_foreign(names_.component, *new_port, *own));
  const std::optional<std::string> previous = kept_configuration();
  ORVIK_TRY(stop());
  Status changed = rewrite();
  if (changed.ok() && was_running) changed = start();
  if (changed.ok()) return Ok();
  return put_back(changed.error(), previous, restore, was_running);
}

std::optional<std::string> DaemonComponent::kept_configuration() const {
  auto text = confined::read_file(runtime_dir_, runtime_conf_path().filename());
  if (text.ok()) return std::move(*text);
  if (text.error().kind != IoErrorKind::NotFound)
    log::warn(target_, "{}{}: nothing to put back should the change fail", prefix("reconfigure"), text.error().text());
  return std::nullopt;
}

IoError DaemonComponent::put_back(IoError failed, const std::optional<std::string>& previous,
                                  const std::function<Status()>& restore, bool was_running) {
  log::error(target_, "{}{}; putting the previous configuration back", prefix("reconfigure"), failed.text());
  Status back = [&]() -> Status {
    // A start that failed may have left a server of ours running on the new configuration.
    ORVIK_TRY(stop());
    const fs::path conf = runtime_conf_path().filename();
    ORVIK_TRY(previous ? confined::write_file(runtime_dir_, conf, *previous, 0600)
                       : confined::remove_file(runtime_dir_, conf));
    ORVIK_TRY(restore());
    if (was_running) ORVIK_TRY(start());
    return Ok();
  }();
  if (back.ok()) {
    log::info(target_, "{}the previous configuration is back{}", prefix("reconfigure"),
              was_running ? " and the server runs on it" : "");
    return failed;
  }
  log::error(target_, "{}putting the previous configuration back failed: {}", prefix("reconfigure"),
             back.error().text());
  failed.message += "; putting the previous configuration back failed: " + back.error().text();
  return failed;
}

// ---- the account ----------------------------------------------------------------------------------------

std::string DaemonComponent::account() { return platform::account::component_account(); }

Status DaemonComponent::give_runtime_to_account() const {
  Status s = confined::give_to(confined::Owner::Account, runtime_dir_, {}, confined::Reach::Tree);
  if (!s.ok()) return io_error(s.error().kind, prefix("account") + s.error().text());
  return Ok();
}

// ---- programs --------------------------------------------------------------------------------------------

Status DaemonComponent::probe_programs(Form form, const std::vector<ProgramProbe>& probes,
                                       const std::vector<std::string>& args) const {
  const bool windows = form == Form::Windows;
  const std::string head = prefix(windows ? "windows_prepare" : "linux_prepare");
  if (!windows && !text::exists_quiet(local_dir() / "bin"))
    log::error(target_, "\"bin\" directory not found at {}. {} might not work", quoted_form(local_dir()),
               names_.service_title);
  for (const ProgramProbe& p : probes) {
    const std::string shown = windows ? p.name + ".exe" : p.name;
    if (!p.program) return IoError(IoErrorKind::NotFound, head + shown + " not found");
    ORVIK_TRY(file_system::exists_or_err(*p.program));
    log::trace(target_, "{}found {}{}.", head, shown, windows ? "" : " binary");
    if (!probe(form, *p.program, args).ok()) {
      log::error(target_, "{}", platform::probe_failure_line(*p.program, head + shown + " is not executable."));
      return IoError(IoErrorKind::Other,
                     head + "attempt to run " + (p.failed_name.empty() ? p.name : p.failed_name) + " failed");
    }
  }
  return Ok();
}

Status DaemonComponent::probe(Form form, const fs::path& program, const std::vector<std::string>& args) const {
  proc::SpawnOptions run = form == Form::Linux ? local_program(program) : asset_program(program);
  run.args = args;
  return platform::probe_program(std::move(run), options_.program_limit);
}

proc::SpawnOptions DaemonComponent::asset_program(const fs::path& program) {
  proc::SpawnOptions o;
  o.program = program;
  o.as_service_account();
  return o;
}

proc::SpawnOptions DaemonComponent::local_program(const fs::path& program) const {
  proc::SpawnOptions o = asset_program(program);
  o.env_set["LD_LIBRARY_PATH"] = (local_dir() / "lib").string();
  return o;
}

}  // namespace orvik::component
