// The web application: a static site served by nginx from its own runtime directory
// (log target orvik_bus::orvikwebapp::manager).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "dependency/nginx.h"
#include "orvikconfig/config.h"
#include "platform/process.h"
#include "utils/os_release.h"
#include "component/installation.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "component/state.h"

namespace orvik::orvikwebapp {

inline constexpr const char* kTarget = "orvik_bus::orvikwebapp::manager";

using orvikconfig::OrvikWebConfig;

// The system kind and every wait of the manager; tests pick the kind and shorten the waits.
struct OrvikWebAppOptions {
  SupportedOsType os = SupportedOsType::Windows;
  // Bound for nginx runs that are waited for (the quit signal).
  std::chrono::milliseconds nginx_run_limit{std::chrono::seconds(30)};
  // How long a start waits for an nginx of this component that is still ending (after a quit).
  std::chrono::milliseconds previous_exit_wait{std::chrono::seconds(10)};
  // How long a launch waits for nginx to accept connections, and a stop for it to end.
  std::chrono::milliseconds settle_wait{std::chrono::seconds(10)};
  // One connection attempt of the port probe.
  std::chrono::milliseconds port_probe_limit{std::chrono::seconds(1)};
};

class OrvikWebAppInstance {
 public:
  explicit OrvikWebAppInstance(const std::filesystem::path& root, OrvikWebAppOptions options = {});

  void update_configuration(const OrvikWebConfig& config);
  // The section's values by their form: the port in 1-65535, the server name (which nothing reads) free of
  // control characters. A start, a reconfigure and a reinitialization refuse a section held that fails it
  // before anything is stopped or launched.
  static Status check_configuration(const OrvikWebConfig& section);
  ComponentState check_status();
  bool is_port_listening() const;
  Status start();
  Status launch();
  // What nginx writes, given to the account it runs as.
  Status give_writable_to_account() const;
  // nginx asked to quit, then what is left of ours ended, whatever state was recorded; succeeds once
  // nothing of ours runs (else Error, naming what still runs).
  Status stop();
  // Stops nginx and launches it again on the section held.
  Status reconfigure();
  // Stops a running nginx first, whatever state was recorded.
  Status uninstall();
  // The last `lines` lines of nginx's log (0: all of it), never more than confined::kLogAnswerCap.
  Result<std::string> logs(std::uint64_t lines = 0) const;
  // Refused while nginx of ours runs unless forced; the package and nginx's (when missing) are fetched and
  // verified, and the new tree unpacked and judged, before anything is stopped or reset. A failure after the
  // stop puts the site back and starts nginx again (component/running_change.h).
  Status reinitialized(bool force, bool purge, const std::string& version);
  // The runtime data backed up (or purged) and laid out again, and the assets replaced by the version's, as
  // one change (component/reinstall.h).
  Status reset_and_prepare(bool purge, const std::string& version);
  Status prepare(const std::string& version);
  Status prepare_internal();
  // Start-up: a reinstall a kill or the stop's bound cut short, finished or undone (no version to record).
  Result<std::optional<std::string>> finish_reinstall();
  // Where its reinstalls work (component/reinstall.h).
  component::Installation installation() const { return component::installation_of(app_); }

  const std::string& name() const { return app_.name; }
  const std::filesystem::path& asset_dir() const { return app_.asset_dir; }
  const std::filesystem::path& runtime_dir() const { return app_.runtime_dir; }
  const std::optional<OrvikWebConfig>& config() const { return config_; }
  std::optional<std::uint32_t> nginx_pid() const { return nginx_pid_; }
  ComponentState state() const { return state_; }
  // Our nginx: the master the service launched and the group it leads (workers that outlive it included),
  // from this object's child or the launch record; the pid files only without any record.
  component::OwnProcesses own_processes();
  dependency::Nginx& nginx() { return nginx_; }

 private:
  // reset_and_prepare, the change beginning with `begin` once the new tree is judged.
  Status reinstall(bool purge, const std::string& version, const std::function<Status()>& begin);
  // index.html, static and nginx.conf in an unpacked tree of the application (a missing one named where it is
  // to be installed).
  Status check_assets(const std::filesystem::path& tree) const;
  // nginx and the runtime directory's tree for the pages of `tree`: run.conf from its fragment, naming the
  // asset directory.
  Status prepare_runtime(const std::filesystem::path& tree);
  Status write_run_conf(const std::filesystem::path& tree);
  // Our nginx master while it runs: the process this object or an earlier service process launched (its
  // launch record); without any record, the master a pid file names once verified ours.
  std::optional<pid_t> running_master();
  Status wait_for_previous_exit();
  void record_launch(const std::filesystem::path& program);
  // The configured port is a socket address (logged at error when not): checked before any probe of it.
  bool port_is_an_address() const;
  // Whether the listener on the web port is our nginx (the liveness test passes only then).
  bool listener_is_ours();
  // nginx run in the runtime directory with this component's configuration ("-c <conf>") and `extra`.
  Result<platform::process::SpawnOptions> nginx_command(const std::vector<std::string>& extra);
  Status launch_windows();
  Status launch_linux();

  component::Application app_;  // "orvik-web-app"
  dependency::Nginx nginx_;
  std::optional<OrvikWebConfig> config_;
  std::optional<platform::process::Child> nginx_process_;
  std::optional<std::uint32_t> nginx_pid_;
  OrvikWebAppOptions options_;
  ComponentState state_ = ComponentState::Uninitialized;
};

}  // namespace orvik::orvikwebapp
