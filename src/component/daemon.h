// A stack component that runs as one daemon (Redis, the broker). In the Windows form it is a registered
// service of the platform layer, which launches it; in the Linux form it is launched to put itself in the
// background and is known by its pid file. This class holds the life cycle both share: start and stop with
// their waits, reinitialisation, removal and the log. A component derives from it, names itself and the
// texts of its log lines and errors in DaemonNames, and supplies the steps that are its own (status check,
// configuration file, probes of its programs, service registration). The caller serialises the operations
// (one lock per manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "component/pid_file.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "component/state.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "utils/os_release.h"

namespace orvik::component {

// What a start passes to the service (it does not reach the command line).
inline constexpr const char* kStartArgument = "Started by OrvikBUS";

// The system kind and every wait and limit of a daemon component.
struct DaemonOptions {
  // Only tests choose anything but Windows.
  SupportedOsType os = SupportedOsType::Windows;
  // Checks after a start: of the service's listener (Windows form) or of the pid file (Linux form).
  int start_attempts = 30;
  // Status checks after a service stop; the stop's grace period is `pause * stop_checks`.
  int stop_checks = 16;
  std::chrono::milliseconds pause{1000};
  // Every program run that is waited for: probes, clients, the service wrapper, the Linux launcher.
  std::chrono::milliseconds program_limit{platform::kProbeLimit};
};

// A component's names. "<component>: manager: <step>: " begins most texts; paths follow the component's
// name: <root>/assets/<component>, <root>/runtime/<component> holding <component>.conf, .log and .pid.
struct DaemonNames {
  std::string component;  // "redis"; the log target is orvik_bus::<component>::manager
  std::string package;    // the package file in the repository
  std::string service;    // the service registration and firewall rule
  int default_port = 0;   // without a section
  std::string service_title;    // "Redis": "open Redis service: ", "Redis service started"
  std::string service_noun;     // "redis service": "stop: failed to stop redis service "
  std::string service_removed;  // logged once the registration is marked for deletion
  // The server below <assets>/usr/local ("bin/redis-server"); its name with ".exe" is the Windows form's
  // in texts ("windows_start: found redis-server.exe.").
  std::string linux_server;
  std::string linux_launch;    // "redis-server": "linux_start: could not start redis-server with <conf>."
  std::string firewall_rule;   // "firewall rule for redis port" ("$port" stands for the port)
  std::string start_failed;    // after "windows_start: ", before the service layer's error
  std::string pid_unreadable;  // after "start: ": the error when the pid file holds no pid
  bool pid_trim_blanks = false;  // see pid_file::Daemon
  // A failing status query after a service stop is logged and the stop still counts (the service layer's
  // stop returns only once the process has ended); otherwise it fails the stop.
  bool stop_outlives_failed_query = false;
};

// The two ways a daemon component runs.
enum class Form { Windows, Linux };

// One program a probe checks: that it exists and can be started. The texts name it by one rule:
// "<c>: manager: windows_prepare: found redis-server.exe." in the Windows form, "<c>: manager:
// linux_prepare: found redis-server binary." in the Linux form.
struct ProgramProbe {
  std::string name;                              // "redis-server"
  std::optional<std::filesystem::path> program;  // none: not found (NotFound "... redis-server.exe not found")
  std::string failed_name = {};                  // in "attempt to run <name> failed", when not `name`
};

class DaemonComponent {
 public:
  DaemonComponent(const std::filesystem::path& root, DaemonNames names, DaemonOptions options);
  virtual ~DaemonComponent() = default;
  DaemonComponent(const DaemonComponent&) = delete;
  DaemonComponent& operator=(const DaemonComponent&) = delete;

  // Running, Stopped or Uninitialized, decided by the component; stored.
  virtual ComponentState check_status() = 0;
  // Nothing when the check finds it running; otherwise the form's start, Running once its own process
  // listens (service) or its pid file names it (Linux form). A server of ours that runs but fails the
  // check is left running and the start fails; a port held by another program fails it before the launch.
  Status start();
  // Ends the server of ours whatever state was recorded, and succeeds only once it has ended; otherwise
  // the state is Error and the error names what still runs. Nothing of ours running: nothing to do.
  Status stop();
  // Stops the server, removes its service, empties the runtime directory; the assets stay.
  Status uninstall();
  // The last `lines` lines of the server's log (0: all of it), never more than confined::kLogAnswerCap.
  Result<std::string> logs(std::uint64_t lines = 0) const;
  // Refused while a server of ours runs unless forced; then the values the set-up writes are checked and
  // every download the set-up needs (the package, fetch_dependencies) is had and verified before the server
  // is stopped and anything reset. Initialized when it succeeds; a failure after the stop puts the data and
  // the section in force back and starts a server that ran again (component/running_change.h).
  Status reinitialized(bool force, bool purge);
  // Those values checked, then the component's data backed up (or purged) and prepare() from Uninitialized,
  // as one change (component/reinstall.h: a cut one puts the data back).
  Status reset_and_prepare(bool purge);
  // Start-up: a change a kill or the stop's bound cut short, finished or undone (never a version to record).
  Result<std::optional<std::string>> finish_reinstall();
  // Where its reinstalls work: the data reinit_dir() names, with the configuration file beside it when that
  // lies outside it (component/reinstall.h).
  Installation installation() const;
  // Package fetched and unpacked when missing, runtime directory made; from Uninitialized also the form's
  // set-up: its programs probed, the configuration file, (Windows form) the registration.
  Status prepare();
  // The form's programs, each of which must exist and start (and what the form needs before the
  // configuration file).
  virtual Status windows_prepare() = 0;
  virtual Status linux_prepare() = 0;

  // The registered service.
  Status start_service();
  // Until the service runs and its own process listens on the port: `start_attempts` checks. A service
  // whose program has ended fails it at once.
  Status wait_service_running();
  // Marks the registration for deletion and stops it when it runs; a missing one is logged, no error.
  Status remove_service_registration();

  // The server of ours: the registered service's process (Windows form; the service layer knows its pid
  // and start time) or the daemon its pid file names (Linux form).
  Result<OwnProcesses> own_processes() const;
  // Whether a server of ours runs, whatever the recorded state says.
  Result<bool> server_runs() const;

  ComponentState state() const { return state_; }
  std::optional<std::uint64_t> pid() const { return pid_; }
  SupportedOsType os() const { return options_.os; }
  const DaemonOptions& options() const { return options_; }
  const std::string& package_name() const { return names_.package; }
  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& assets_dir() const { return assets_dir_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The account the server runs as (platform::account::component_account: the service account when we are
  // root, else our own) and the one step that gives it the runtime directory and everything in it.
  static std::string account();
  Status give_runtime_to_account() const;
  std::filesystem::path runtime_conf_path() const { return runtime_file(".conf"); }
  std::filesystem::path runtime_log_path() const { return runtime_file(".log"); }
  std::filesystem::path runtime_pid_path() const { return runtime_file(".pid"); }
  std::filesystem::path linux_server_path() const { return local_dir() / names_.linux_server; }

 protected:
  // The component's own steps.
  virtual int port() const = 0;
  virtual std::optional<std::filesystem::path> windows_server() const = 0;
  virtual std::vector<std::string> linux_arguments() const = 0;
  // Windows form, before the old log goes: what the registered command line needs.
  virtual Status check_service_environment() { return Ok(); }
  // Just before the service start or the Linux launch: the server writes its log, pid and data files as the
  // account it runs as.
  virtual Status before_launch() { return give_runtime_to_account(); }
  // Removes the registration (uninstall, reinitialisation); a failure stops those.
  virtual Status remove_service() = 0;
  // What a reinitialisation backs up or purges.
  virtual std::filesystem::path reinit_dir() const = 0;
  // After the package and the runtime directory: what else the runtime needs.
  virtual Status prepare_runtime() = 0;
  // What prepare_runtime and the form's set-up download besides the package, had before a reinitialisation
  // stops or moves anything (they then find it cached).
  virtual Status fetch_dependencies() { return Ok(); }
  // The manager's settings that the set-up replaces (the section in force), as a step that puts them back
  // when a reinitialisation fails.
  virtual std::function<void()> kept_settings() { return [] {}; }
  // The set-up's configuration file, from the defaults (or the section in force).
  virtual Status write_default_configuration() = 0;
  // Windows form, after the set-up's configuration file: what lets the service start the component.
  virtual Status windows_registration() { return Ok(); }
  // The values the set-up's configuration file takes, refused before anything is stopped or moved.
  virtual Status check_default_configuration() const = 0;

  // Stop, `rewrite` (configuration file, registration), and a start when a server of ours ran before. When it
  // ran, a `new_port` held by another program is refused first: the server would not start again. When the
  // rewrite or that start fails, the change is undone: what runs of ours is stopped, the configuration file
  // is put back as it was (removed when there was none), `restore` puts back what else the rewrite changed
  // (the manager's section, the registration), and the server is started again when it ran before. The
  // answer stays the error of the change; a failure to put it back is added to it.
  Status reconfigure_with(std::optional<int> new_port, const std::function<Status()>& rewrite,
                          const std::function<Status()>& restore);
  // Whether the listener of the port is our server: checked before any exchange with the port (the liveness
  // test's client is never pointed at another program's listener). check_port_ours's errors.
  Status check_listener_ours() const;
  // The same as a yes or no; a no is logged at trace.
  bool listener_is_ours() const;
  // Probes in table order; the first failure ends them. In the Linux form a missing bin directory below
  // usr/local is logged first.
  Status probe_programs(Form form, const std::vector<ProgramProbe>& probes,
                        const std::vector<std::string>& args) const;
  // Whether the program can be started, as the form starts it (the Linux form with the package's libraries).
  Status probe(Form form, const std::filesystem::path& program, const std::vector<std::string>& args) const;
  // A program of the package (the account can replace it): run as account() says, never as root.
  static platform::process::SpawnOptions asset_program(const std::filesystem::path& program);
  // A program of the Linux form's tree, as asset_program, finding the package's libraries.
  platform::process::SpawnOptions local_program(const std::filesystem::path& program) const;
  std::filesystem::path local_dir() const { return assets_dir_ / "usr/local"; }
  void set_state(ComponentState state) { state_ = state; }
  const DaemonNames& names() const { return names_; }

 private:
  std::filesystem::path runtime_file(const char* suffix) const { return runtime_dir_ / (names_.component + suffix); }
  std::string prefix(const char* step) const;  // "redis: manager: start: "
  std::string windows_server_text() const;     // "redis-server.exe"
  Status refuse_unsupported(const char* step, const char* detail);
  Status remove_old_log(const char* step) const;
  Status remove_pid_file() const;
  void open_firewall(int port) const;
  Status start_windows();
  Status start_linux();
  Status launch_linux();
  Status stop_windows(const OwnProcesses& own);
  Status stop_linux();
  // After a stop: Stopped once the server has ended, else Error and what still runs.
  Status verify_ended(const OwnProcesses& own);
  // The configuration file's bytes, to be put back when a change fails; none when there is no file of ours
  // (missing, or something the account put in its place).
  std::optional<std::string> kept_configuration() const;
  // reconfigure_with's undoing of a failed change.
  IoError put_back(IoError failed, const std::optional<std::string>& previous, const std::function<Status()>& restore,
                   bool was_running);
  pid_file::Daemon pid_daemon() const;

  DaemonNames names_;
  DaemonOptions options_;
  std::string target_;
  std::filesystem::path base_dir_;
  std::filesystem::path assets_dir_;
  std::filesystem::path runtime_dir_;
  ComponentState state_ = ComponentState::Uninitialized;
  std::optional<std::uint64_t> pid_;
};

// A daemon component that follows a section of the configuration (Config has a `port`).
template <typename Config>
class ConfiguredDaemon : public DaemonComponent {
 public:
  using DaemonComponent::DaemonComponent;

  void update_configuration(const Config& section) {
    config_ = section;
    if (!in_file_) in_file_ = section;
  }
  const std::optional<Config>& config() const { return config_; }
  // What the server runs with: the section its configuration file was written from, else the one held.
  const std::optional<Config>& served() const { return in_file_ ? in_file_ : config_; }
  // The section's values checked first (a refused one changes nothing), then: stop, new configuration file
  // (and what else it needs), start again when it was running. A change that fails after the stop is undone
  // (reconfigure_with): the file, the section it was written from and the server as they were.
  Status reconfigure(const std::optional<Config>& section) {
    ORVIK_TRY(check_configuration(section));
    const std::optional<Config> before = served();
    return reconfigure_with(
        section ? std::optional<int>(section->port) : std::nullopt,
        [&]() -> Status {
          ORVIK_TRY(prepare_configurations(section));
          in_file_ = config_;
          return configuration_written();
        },
        [&]() -> Status {
          config_ = in_file_ = before;
          return configuration_written();
        });
  }
  // The manager's validate step: every value of the section that prepare_configurations writes (or the
  // component's programs take), each checked for every place it goes.
  virtual Status check_configuration(const std::optional<Config>& section) const = 0;
  // The configuration file from the shipped template; bad values are refused before anything is written.
  virtual Status prepare_configurations(const std::optional<Config>& section) = 0;

 protected:
  int port() const override { return config_ ? config_->port : names().default_port; }
  Status write_default_configuration() final {
    ORVIK_TRY(prepare_configurations(std::nullopt));
    in_file_ = config_;
    return Ok();
  }
  Status check_default_configuration() const final { return check_configuration(std::nullopt); }
  std::function<void()> kept_settings() final {
    return [this, config = config_, in_file = in_file_] {
      config_ = config;
      in_file_ = in_file;
    };
  }
  // After a reconfiguration's new file (or the old one put back): what else it needs.
  virtual Status configuration_written() { return Ok(); }

 private:
  std::optional<Config> config_;
  // The section the configuration file was last written from; until this manager writes one, the first
  // section it was handed (start-up hands over the store's section, from which the last start wrote it).
  std::optional<Config> in_file_;
};

}  // namespace orvik::component
