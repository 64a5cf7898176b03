#include "orvikwebapp/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "common/text.h"
#include "component/installation.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "component/running_change.h"
#include "component/values.h"
#include "dependency/dependency_state.h"
#include "logging/log.h"
#include "net/tcp_connect.h"
#include "package_manager/package_manager.h"
#include "platform/account.h"
#include "platform/firewall.h"
#include "platform/launches.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::orvikwebapp {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

constexpr int kDefaultPort = 3000;
// The quotes belong to the rule name: the rule is known under its quoted name.
constexpr const char* kFirewallRule = "\"OrvikWebApp port 80\"";
constexpr int kFirewallPort = 80;
// The directories below the runtime directory that the shipped nginx template names (pid file and access
// log in logs/, temporary bodies in temp/). nginx does not create them, and the Linux layout of the nginx
// dependency lays out others.
constexpr const char* kTemplateDirs[] = {"logs", "temp"};

// One connection attempt to the loopback port with a time limit.
Status connect_with_timeout(std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return net::tcp_connect(reinterpret_cast<const sockaddr&>(addr), sizeof addr, limit);
}

// `rel` is below the runtime directory, which nginx's account can write.
std::optional<pid_t> pid_from_file(const fs::path& runtime, const fs::path& rel) {
  std::error_code ec;
  if (!fs::is_regular_file(runtime / rel, ec)) return std::nullopt;
  auto text = confined::read_text(runtime, rel, confined::kAccountValueFileCap);
  if (!text.ok()) return std::nullopt;
  std::int64_t value = 0;
  bool digits = false;
  for (char c : *text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      digits = true;
      if (value > INT32_MAX) return std::nullopt;
    } else if (c == '\n' || c == '\r' || c == ' ') {
      if (digits) break;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  return proc::valid_pid(value);
}

}  // namespace

OrvikWebAppInstance::OrvikWebAppInstance(const fs::path& root, OrvikWebAppOptions options)
    : app_(root, kTarget, "orvik-web-app", options.os),
      nginx_(root, options.os),
      options_(options) {}

void OrvikWebAppInstance::update_configuration(const OrvikWebConfig& config) { config_ = config.clone(); }

Status OrvikWebAppInstance::check_configuration(const OrvikWebConfig& section) {
  using component::ValueKind;
  constexpr std::string_view kPrefix = "orvikwebapp: manager: check_configuration: ";
  // The site never reads the server name, it is only carried in public.toml: any form a web server takes
  // ("_", "*.example.com", names separated by blanks) passes.
  return component::check_values(kPrefix, {{"server_name", ValueKind::Text, section.server_name}},
                                 {{"port", section.port}});
}

// The section held, when there is one.
static Status check_held(const std::optional<OrvikWebConfig>& config) {
  return config ? OrvikWebAppInstance::check_configuration(*config) : Ok();
}

bool OrvikWebAppInstance::port_is_an_address() const {
  const std::int64_t port = config_ ? config_->port : kDefaultPort;
  // The rule of a socket address, not of a listening port: port 0 is an address (nobody listens there).
  if (port >= 0 && port <= 65535) return true;
  log::error(kTarget, "orvikwebapp: manager: is_port_listening: invalid address 127.0.0.1:{} ({})", port,
             "invalid socket address syntax");
  return false;
}

bool OrvikWebAppInstance::is_port_listening() const {
  if (!port_is_an_address()) return false;
  const std::int64_t port = config_ ? config_->port : kDefaultPort;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto st = connect_with_timeout(static_cast<std::uint16_t>(port), options_.port_probe_limit);
  if (!st.ok()) {
    log::trace(kTarget, "orvikwebapp: manager: is_port_listening: {} not listening ({})", address,
               st.error().debug());
    return false;
  }
  return true;
}

ComponentState OrvikWebAppInstance::check_status() {
  if (!component::exists_or_warn(kTarget, app_.asset_dir / "index.html")) {
    state_ = ComponentState::Uninitialized;
  } else {
    // Workers whose master is gone still hold the port, but serve on their own no longer: not running.
    // Only our listener is connected to: another program on the port is neither reached nor ours running.
    state_ = port_is_an_address() && listener_is_ours() && is_port_listening() && running_master()
                 ? ComponentState::Running
                 : ComponentState::Stopped;
  }
  return state_;
}

component::OwnProcesses OrvikWebAppInstance::own_processes() {
  component::OwnProcesses own;
  // The nginx this object launched and has not reaped is ours for sure: its pid cannot have been reused.
  if (nginx_process_ && !nginx_process_->reaped()) {
    auto done = nginx_process_->try_wait();
    if (done.ok() && !done->has_value()) {
      own.roots.push_back(nginx_process_->pid());
      own.group = nginx_process_->pid();
      return own;
    }
  }
  auto exe = nginx_.get_executable_path();
  if (!exe.ok()) return own;
  own.program = *exe;
  // Launched by an earlier service process (or this one, since ended): the group it led is ours, the
  // master too while it is still that process.
  if (auto launch = platform::launches::find(app_.name)) {
    std::error_code ec;
    if (fs::equivalent(launch->program, *exe, ec) && !ec) {
      own.group = launch->pid;
      if (launch->running()) own.roots.push_back(launch->pid);
      return own;
    }
  }
  // No record of ours (nginx started before launches were recorded): the pid files nginx and the launch
  // wrote, which the account can rewrite, name it; the verification in component::owns decides.
  for (std::optional<pid_t> pid : {pid_from_file(app_.runtime_dir, "logs/nginx.pid"),
                                   pid_from_file(app_.runtime_dir, "orvik-web-app.pid")})
    if (pid) own.claimed.push_back(*pid);
  return own;
}

std::optional<pid_t> OrvikWebAppInstance::running_master() {
  const component::OwnProcesses own = own_processes();
  const std::vector<pid_t>& launched = own.roots.empty() && !own.group ? own.claimed : own.roots;
  for (pid_t pid : launched)
    if (component::owns(own, pid)) return pid;
  return std::nullopt;
}

bool OrvikWebAppInstance::listener_is_ours() {
  const std::int64_t port = config_ ? config_->port : kDefaultPort;
  auto holder = component::port_holder(static_cast<int>(port), own_processes());
  if (!holder.ok()) {
    log::trace(kTarget, "orvikwebapp: manager: check_status: {}", holder.error().text());
    return false;
  }
  if (holder->ours) return true;
  log::trace(kTarget, "orvikwebapp: manager: check_status: port {} is answered by {}, not by our nginx", port,
             holder->pid ? component::describe_process(*holder->pid) : std::string("nobody"));
  return false;
}

Status OrvikWebAppInstance::start() {
  ORVIK_TRY(check_held(config_));
  if (check_status() == ComponentState::Running) {
    log::trace(kTarget, "orvikwebapp: manager: start: orvik-web-app is already running");
    return Ok();
  }
  return launch();
}

// The recorded state may be stale (a quit still in progress, nginx started by an earlier service process):
// a second nginx on the same runtime directory would fail to bind and, when the first one ends, lose the
// pid file that the quit signal relies on. Workers of ours left without their master hold the port: they end.
Status OrvikWebAppInstance::wait_for_previous_exit() {
  const auto deadline = std::chrono::steady_clock::now() + options_.previous_exit_wait;
  for (;;) {
    auto pid = running_master();
    if (!pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::error(kTarget, "orvikwebapp: manager: launch: nginx (pid {}) is still running", *pid);
      return IoError(IoErrorKind::AlreadyExists,
                     fmt::format("orvik-web-app: nginx (pid {}) is still running; not starting another", *pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const component::OwnProcesses own = own_processes();
  if (!component::running(own)) return Ok();
  log::warn(kTarget, "orvikwebapp: manager: launch: ending nginx processes left without their master");
  return component::end_all(own, options_.settle_wait, "orvik-web-app: nginx");
}

Result<proc::SpawnOptions> OrvikWebAppInstance::nginx_command(const std::vector<std::string>& extra) {
  auto exe = nginx_.get_executable_path();
  if (!exe.ok()) return exe.error();
  if (!is_valid_utf8(app_.runtime_dir.native())) return IoError(IoErrorKind::InvalidData, "invalid runtime path");
  const fs::path conf = app_.runtime_dir / "conf/nginx.conf";
  if (!is_valid_utf8(conf.native())) return IoError(IoErrorKind::InvalidData, "invalid nginx conf path");
  proc::SpawnOptions opts;
  opts.program = *exe;
  opts.args = {"-c", conf.string()};
  opts.args.insert(opts.args.end(), extra.begin(), extra.end());
  opts.working_dir = app_.runtime_dir;
  // Run as root, nginx runs as the service account (its quit too: it reads the pid file nginx wrote).
  opts.user = platform::account::component_account();
  return opts;
}

// nginx writes its pid file, logs and temporary files; the configuration and the pages stay ours.
Status OrvikWebAppInstance::give_writable_to_account() const {
  using confined::Owner;
  if (!text::exists_quiet(app_.runtime_dir)) return Ok();  // the start fails on it by itself
  ORVIK_TRY(confined::give_to(Owner::Account, app_.runtime_dir, {}));
  for (const char* dir : {"logs", "temp", "tmp"})
    if (text::exists_quiet(app_.runtime_dir / dir))
      ORVIK_TRY(confined::give_to(Owner::Account, app_.runtime_dir, dir, confined::Reach::Tree));
  if (text::exists_quiet(app_.runtime_dir / "serverapp.log"))
    ORVIK_TRY(confined::give_to(Owner::Account, app_.runtime_dir, "serverapp.log"));
  return Ok();
}

Status OrvikWebAppInstance::launch() {
  ORVIK_TRY(give_writable_to_account());
  switch (options_.os) {
    case SupportedOsType::Windows:
      return launch_windows();
    case SupportedOsType::Linux:
      return launch_linux();
    case SupportedOsType::NotSupported:
      break;
  }
  return refuse_unsupported_os(kTarget, state_, "Unsupported OS", "Trying to start in unsupported OS");
}

Status OrvikWebAppInstance::launch_windows() {
  auto rule = platform::firewall::add_inbound_tcp_rule(kFirewallRule, kFirewallPort);
  if (rule.ok()) {
    log::trace(kTarget, "added firewall rule for port 80");
  } else {
    log::trace(kTarget, "failed to add firewall rule for port 80 err={}", rule.error().debug());
  }

  auto opts = nginx_command({});
  if (!opts.ok()) return opts.error();
  ORVIK_TRY(wait_for_previous_exit());
  // Nothing of ours runs now: a listener on the port belongs to another program.
  const std::int64_t port = config_ ? config_->port : kDefaultPort;
  if (text::port_in_range(port))
    ORVIK_TRY(component::check_port_not_foreign(app_.name, static_cast<int>(port), component::OwnProcesses{}));

  opts->stdout_mode = proc::Stdio::Inherit;
  opts->stderr_mode = proc::Stdio::Inherit;
  // nginx and its workers in a group of their own: a stop reaches workers that outlive their master.
  opts->new_process_group = true;
  auto child = proc::spawn(*opts);
  if (!child.ok()) {
    log::error(kTarget, "server application could not be started.");
    return IoError(IoErrorKind::Other, "Attempt to run server application failed " + child.error().debug());
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  nginx_pid_ = pid;
  nginx_process_ = std::move(*child);  // a replaced handle is reaped in the background, never killed
  record_launch(opts->program);

  ORVIK_TRY(confined::write_file(app_.runtime_dir, "orvik-web-app.pid", std::to_string(pid), 0644));

  // Answer once nginx accepts connections, so that a status check right after the start agrees with it;
  // an nginx that ends at once (a broken configuration, a taken port) is a failed start.
  const auto deadline = std::chrono::steady_clock::now() + options_.settle_wait;
  for (;;) {
    auto done = nginx_process_->try_wait();
    if (done.ok() && done->has_value()) {
      state_ = ComponentState::Stopped;
      log::error(kTarget, "orvikwebapp: manager: launch: nginx ended right after its start ({})",
                 (*done)->describe());
      return IoError(IoErrorKind::Other, "orvik-web-app: nginx ended right after its start (" +
                                             (*done)->describe() + "); its log: " +
                                             quoted_form(app_.runtime_dir / "serverapp.log"));
    }
    if (listener_is_ours() && is_port_listening()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kTarget, "orvikwebapp: manager: launch: nginx (pid {}) does not accept connections yet", pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state_ = ComponentState::Running;
  return Ok();
}

// The template keeps nginx in the foreground ("daemon off"): nginx is started, not waited for. Its output is
// discarded, and no pid file is written (nginx writes its own).
Status OrvikWebAppInstance::launch_linux() {
  auto opts = nginx_command({});
  if (!opts.ok()) return opts.error();
  ORVIK_TRY(wait_for_previous_exit());
  opts->stdout_mode = proc::Stdio::Null;
  opts->stderr_mode = proc::Stdio::Null;
  opts->new_process_group = true;  // a stop reaches workers that outlive their master
  auto child = proc::spawn(*opts);
  if (!child.ok()) {
    log::error(kTarget, "orvik-web-app could not be started.");
    return IoError(IoErrorKind::Other, "Attempt to run orvik-web-app failed " + child.error().debug());
  }
  nginx_process_ = std::move(*child);  // a replaced handle is reaped in the background, never killed
  record_launch(opts->program);
  state_ = ComponentState::Running;
  return Ok();
}

// Without the record a later service process cannot tell this nginx from any other: it would count as
// foreign. The start itself stands.
void OrvikWebAppInstance::record_launch(const fs::path& program) {
  if (Status r = platform::launches::record(app_.name, nginx_process_->pid(), program); !r.ok())
    log::error(kTarget, "orvikwebapp: manager: launch: cannot record the launch of nginx (pid {}): {}",
               nginx_process_->pid(), r.error().text());
}

Status OrvikWebAppInstance::stop() {
  const component::OwnProcesses own = own_processes();
  // The recorded state only decides when nothing of ours runs.
  if (!component::running(own) && state_ != ComponentState::Running) return Ok();
  auto opts = nginx_command({"-s", "quit"});
  if (!opts.ok()) return opts.error();
  if (const auto master = running_master()) {
    // nginx's quit signals whatever its pid file names, and the account can rewrite that file: it is asked
    // only when the file names our master. Otherwise our master gets the same signal from here.
    if (pid_from_file(app_.runtime_dir, "logs/nginx.pid") == master) {
      auto out = proc::run(*opts, options_.nginx_run_limit);
      if (!out.ok()) {
        log::error(kTarget, "orvik-web-app could not be stopped.");
        return IoError(IoErrorKind::Other, "Attempt to stop orvik-web-app failed " + out.error().debug());
      }
      // The state follows the request, but a refused quit must not pass unnoticed.
      if (!out->status.success())
        log::warn(kTarget, "orvikwebapp: manager: stop: nginx -s quit ended with {}: {}", out->status.describe(),
                  proc::shown_output(out->stderr_text));
    } else {
      log::warn(kTarget, "orvikwebapp: manager: stop: the pid file does not name our nginx (pid {}); it is asked "
                "to quit directly", *master);
      (void)component::signal_if_ours(own, *master, SIGQUIT);
    }
    // The quit is graceful: wait for nginx to end, so that a status check right after the stop agrees.
    const auto deadline = std::chrono::steady_clock::now() + options_.settle_wait;
    while (auto pid = running_master()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kTarget, "orvikwebapp: manager: stop: nginx (pid {}) is still ending", *pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Workers whose master is gone, or a master that ignored the quit: each process of ours ends by force.
  if (Status ended = component::end_all(own, options_.settle_wait, "orvik-web-app: nginx"); !ended.ok()) {
    state_ = ComponentState::Error;
    log::error(kTarget, "orvikwebapp: manager: stop: {}", ended.error().text());
    return ended.error();
  }
  if (nginx_process_) (void)nginx_process_->try_wait();
  state_ = ComponentState::Stopped;
  return Ok();
}

Status OrvikWebAppInstance::reconfigure() {
  ORVIK_TRY(check_held(config_));
  ORVIK_TRY(stop());
  return launch();
}

Status OrvikWebAppInstance::uninstall() {
  const bool running = state_ == ComponentState::Running || component::running(own_processes());
  ORVIK_TRY(component::uninstall_application(app_, running, [this] { return stop(); }));
  state_ = ComponentState::Uninitialized;
  return Ok();
}

Result<std::string> OrvikWebAppInstance::logs(std::uint64_t lines) const {
  const fs::path file = app_.runtime_dir / "serverapp.log";
  if (!text::exists_quiet(file)) return IoError(IoErrorKind::InvalidData, "service not started or log files got deleted.");
  return confined::read_last_lines(app_.runtime_dir, file.filename(), lines);
}

Status OrvikWebAppInstance::reinitialized(bool force, bool purge, const std::string& version) {
  ORVIK_TRY(check_held(config_));
  auto running = component::before_reinstall(
      app_, version, force,
      [this] { return check_status() == ComponentState::Running || component::running(own_processes()); },
      [this] { return nginx_.fetch(); });
  if (!running.ok()) return running.error();
  component::RunningChange change(kTarget, app_.name, *running, [this] { return stop(); }, [this] { return start(); });
  return change.end(reinstall(purge, version, [&] { return change.begin(); }));
}

Status OrvikWebAppInstance::reset_and_prepare(bool purge, const std::string& version) {
  return reinstall(purge, version, [] { return Ok(); });
}

Status OrvikWebAppInstance::reinstall(bool purge, const std::string& version, const std::function<Status()>& begin) {
  return component::reinstall_tracked(app_, {version, purge, false, [this](const fs::path& tree) { return check_assets(tree); }, [this](const fs::path& tree) { return prepare_runtime(tree); }, begin}, state_);
}

Result<std::optional<std::string>> OrvikWebAppInstance::finish_reinstall() {
  return component::finish_reinstall(component::installation_of(app_));
}

Status OrvikWebAppInstance::prepare(const std::string& version) {
  ORVIK_TRY(component::install_application(app_, version, component::Fetch::WhenAssetsMissing, "nginx",
                                           [this] { return nginx_.prepare(app_.runtime_dir); }));
  for (const char* dir : kTemplateDirs) ORVIK_TRY(confined::make_dirs(app_.runtime_dir, dir));
  ORVIK_TRY(prepare_internal());
  state_ = ComponentState::Initialized;
  return Ok();
}

Status OrvikWebAppInstance::prepare_runtime(const fs::path& tree) {
  ORVIK_TRY(dependency::prepared_for(kTarget, "nginx", app_.name, nginx_.prepare(app_.runtime_dir)));
  for (const char* dir : kTemplateDirs) ORVIK_TRY(confined::make_dirs(app_.runtime_dir, dir));
  return write_run_conf(tree);
}

Status OrvikWebAppInstance::prepare_internal() {
  ORVIK_TRY(check_assets(app_.asset_dir));
  return write_run_conf(app_.asset_dir);
}

Status OrvikWebAppInstance::check_assets(const fs::path& tree) const {
  ORVIK_TRY(file_system::exists_or_err(tree / "index.html", app_.asset_dir / "index.html"));
  log::trace(kTarget, "found index.html.");
  ORVIK_TRY(file_system::exists_or_err(tree / "static", app_.asset_dir / "static"));
  log::trace(kTarget, "found static folder.");
  ORVIK_TRY(file_system::exists_or_err(tree / "nginx.conf", app_.asset_dir / "nginx.conf"));
  log::trace(kTarget, "found nginx.conf.");
  return Ok();
}

Status OrvikWebAppInstance::write_run_conf(const fs::path& tree) {
  auto fragment = confined::read_text(tree, "nginx.conf");
  if (!fragment.ok()) return fragment.error();
  // The pages are served from the asset directory, wherever the fragment was read.
  if (!is_valid_utf8(app_.asset_dir.native())) return IoError(IoErrorKind::InvalidData, "invalid asset path");
  auto root = dependency::nginx_quoted_path(dependency::forward_slashes(app_.asset_dir.string()));
  if (!root.ok()) return root.error();
  const std::string conf = text::replace_placeholders(*fragment, {{"$root_path", *root}});

  log::trace(kTarget, "orvikwebapp: manager: prepare_configurations: writing configurations to run.conf");
  return confined::write_file(app_.runtime_dir, "run.conf", conf, 0644);
}

}  // namespace orvik::orvikwebapp
