// The core application manager: installs the Node.js application, launches and supervises it, hands it its
// settings over GraphQL, and checks, stops, reconfigures and removes it (log target
// orvik_bus::orvikcore::manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "dependency/nodejs.h"
#include "orvikconfig/config.h"
#include "orvikcore/windows_process.h"
#include "platform/process.h"
#include "utils/os_release.h"
#include "component/installation.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "component/state.h"

namespace orvik::orvikcore {

inline constexpr const char* kTarget = "orvik_bus::orvikcore::manager";

using orvikconfig::OrvikCoreConfig;

// The system kind and the waits of start and stop; tests pick the kind and shorten the waits.
struct OrvikCoreOptions {
  SupportedOsType os = SupportedOsType::Windows;
  std::chrono::milliseconds start_pause = std::chrono::seconds(5);  // before the first and after each failed self test
  int self_tests = 25;
  std::chrono::milliseconds port_free_limit = std::chrono::seconds(30);
  std::chrono::milliseconds self_test_limit = std::chrono::seconds(10);
  std::chrono::milliseconds run_request_limit = std::chrono::seconds(5);
  std::chrono::milliseconds kill_wait = std::chrono::seconds(5);  // per killed process
};

// The section in force until one is handed over.
OrvikCoreConfig default_core_config();

// The pid file's text: trimmed, an optional leading "+", an unsigned 32-bit decimal; anything else: none.
std::optional<std::uint32_t> parse_pid_text(std::string text);

// Ports outside 1-65535 (text::port_in_range) are refused before anything uses them.
Result<std::uint16_t> checked_port(std::int32_t port);

class OrvikCoreInstance {
 public:
  explicit OrvikCoreInstance(const std::filesystem::path& root, OrvikCoreOptions options = {});
  ~OrvikCoreInstance();
  OrvikCoreInstance(const OrvikCoreInstance&) = delete;
  OrvikCoreInstance& operator=(const OrvikCoreInstance&) = delete;

  ComponentState check_status(const std::optional<OrvikCoreConfig>& section = std::nullopt);
  void update_configuration(const OrvikCoreConfig& section);
  // A section given is checked (check_configuration) and replaces the one held.
  Status start(const std::optional<OrvikCoreConfig>& section = std::nullopt);
  Status windows_start();
  Status write_pid_file(std::uint32_t pid);
  void remove_pid_file();
  // Ends the application's tree whatever state was recorded; succeeds once it has ended and no process of
  // ours holds the port (else Error, naming what still runs). Another program's listener is logged at warn
  // and not waited for.
  Status stop();
  // Stops a running application first, whatever state was recorded.
  Status uninstall();
  // The section checked first (check_configuration; while the application runs, its port not held by another
  // program), then: stop, the new section, and a start when the application ran before (whatever the last
  // check said). A start that fails puts the section it ran with back and starts it again; the answer stays
  // the first start's error.
  Status reconfigure(const std::optional<OrvikCoreConfig>& section = std::nullopt);
  // The validate step: the ports in range (1-65535) and the version a package version.
  static Status check_configuration(const OrvikCoreConfig& section);
  // The last `lines` lines of the application's log (0: all of it), never more than confined::kLogAnswerCap.
  Result<std::string> logs(std::uint64_t lines = 0);
  // Refused while the application runs unless forced; the package and Node.js's (when missing) are fetched
  // and verified, and the new tree unpacked and judged, before anything is stopped or reset. A failure after
  // the stop puts the application back and starts it again (component/running_change.h).
  Status reinitialized(bool force, bool purge, const std::string& version);
  // The runtime data backed up (or purged) and the assets replaced by the version's as one change
  // (component/reinstall.h), whose journal stays until reinstall_recorded: the store records the version.
  Status reset_and_prepare(bool purge, const std::string& version);
  Status prepare(const std::string& version);
  Status prepare_internal();
  // Start-up: a reinstall a kill or the stop's bound cut short, finished or undone; the version the store
  // must record for the files now in place, when it may not hold it yet.
  Result<std::optional<std::string>> finish_reinstall();
  // Where its reinstalls work (component/reinstall.h).
  component::Installation installation() const { return component::installation_of(app_); }
  // The store holds `version` now.
  void reinstall_recorded(const std::string& version);
  Status reconcile_windows_process();
  Status self_test();

  // The application's processes: the owned pid, the pid file's, and a listener that runs our node.
  component::OwnProcesses own_processes();

  ComponentState state() const { return state_; }
  const OrvikCoreConfig& config() const { return config_; }
  // What the application runs with: the section of its last start, else the one held.
  const OrvikCoreConfig& served() const { return started_with_ ? *started_with_ : config_; }
  std::optional<std::uint32_t> owned_pid() const { return owned_pid_; }
  const std::filesystem::path& asset_location() const { return app_.asset_dir; }
  const std::filesystem::path& runtime_location() const { return app_.runtime_dir; }
  std::filesystem::path pid_file() const { return app_.runtime_dir / "orvik-core.pid"; }
  bool holds_job() const { return job_.has_value(); }
  const std::string& name() const { return app_.name; }
  SupportedOsType os() const { return options_.os; }

 private:
  // reset_and_prepare, the change beginning with `begin` once the new tree is judged.
  Status reinstall(bool purge, const std::string& version, const std::function<Status()>& begin);
  // main.js and node_modules in an unpacked tree of the application (a missing one named where it is to be
  // installed).
  Status check_assets(const std::filesystem::path& tree) const;
  // The listener must be the process we launched (or one of its descendants) running our node.
  Status check_listener_is_ours(std::uint16_t port, const std::filesystem::path& exe);
  // The listener of the port when it is not the application we launched (0: nobody listens); none when it is.
  Result<std::optional<std::uint32_t>> foreign_listener(std::uint16_t port, const std::filesystem::path& exe) const;
  // The check before any exchange with the port (the liveness test, the run request): the errors name who
  // holds it, NotConnected when nobody does.
  Status listener_of_ours(std::uint16_t port, const std::filesystem::path& exe) const;
  void release_child();
  // Waits `pause`; an error at once when the application this object launched has ended meanwhile (a taken
  // port, a broken installation), naming its exit status.
  Status await_launched(std::chrono::milliseconds pause);
  std::optional<std::uint32_t> read_pid_file() const;

  std::optional<windows_process::JobHandle> job_;
  std::optional<platform::process::Child> child_;
  component::Application app_;  // "orvik-core"
  dependency::NodeJS nodejs_;
  OrvikCoreConfig config_;
  // The section of the last start that succeeded: what the running application was given.
  std::optional<OrvikCoreConfig> started_with_;
  std::optional<std::uint32_t> owned_pid_;
  ComponentState state_ = ComponentState::Uninitialized;
  OrvikCoreOptions options_;
};

}  // namespace orvik::orvikcore
