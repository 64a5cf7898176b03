/*
 * Carries out the operator's service actions and the stop before an update through the platform's
 * services layer. Each operator entry runs one action inside run_action with a fresh ActionLog.
 * Failures the action reports itself go to out.error, and the action then returns Ok; any other
 * failure comes back as an error that run_action logs under the entry's failure text. Every path
 * reaches connect before services::open or create. stop_orvik_bus_service_for_update makes the
 * same calls but returns Other errors and logs nothing.
 */
#include "service_actions.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "client_logger.h"
#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"
#include "platform/account.h"
#include "platform/paths.h"
#include "platform/platform_dir.h"
#include "platform/services.h"
#include "selfupdate/error_form.h"

namespace orvik::cli {
using selfupdate::debug_form;
namespace fs = std::filesystem;
namespace services = platform::services;

namespace {

using services::ServiceState;

// Set only on a newly created registration; a changed one keeps its description.
constexpr const char* kDescription = "OrvikBUS service from Orvik Technologies";
constexpr const char* kStartArgument = "Started by OrvikCLI";
// The uninstall checks before each pause, at about 0, 1, 2, 3 and 4 seconds, and times out once 5
// seconds have passed, without a sixth check.
constexpr std::chrono::seconds kRemovalWait{5};
constexpr std::chrono::seconds kRemovalPause{1};

// The error lines of one action: whether any was written decides the run's status.
class ActionLog {
 public:
  // fmt::format_string checks the format against the arguments at compile time.
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    log::error(kTarget, f, std::forward<Args>(args)...);
    // Never reset, so one error marks the whole action failed even if later steps succeed.
    failed_ = true;
  }
  bool clean() const { return !failed_; }

 private:
  bool failed_ = false;
};

// The service layer keeps its registrations in the platform directory: reaching it is connecting.
Status connect() {
  // The directory path is discarded; only whether it could be ensured matters.
  auto dir = platform::ensure_platform_dir("services");
  if (!dir.ok()) return dir.error();
  return Ok();
}

// Connects and opens the registration, logging why it could not; nothing when it logged.
std::optional<services::Service> open_for_action(ActionLog& out) {
  if (Status s = connect(); !s.ok()) {
    // out.error sets the failed flag, so the entry reports failure even though nullopt carries no
    // error.
    out.error("Error creating service manager {}", debug_form(s.error()));
    return std::nullopt;
  }
  auto service = services::open(kServiceName);
  if (!service.ok()) {
    out.error("{} has not been started on this machine {}", kServiceName, debug_form(service.error()));
    return std::nullopt;
  }
  return *service;
}

// The service layer expands "${NAME}" in arguments, and PostgreSQL's programs hand the root to a shell.
Status check_data_root(const fs::path& root) {
  const std::string text = root.string();
  // "/data/$HOME" is refused for its `$`, and so is a root containing a tab or newline.
  if (text.find_first_of("$\"`") == std::string::npos && !text::has_control_character(text)) return Ok();
  return IoError(IoErrorKind::InvalidInput, "the data root " + quoted_form(root) +
                                                " holds a character the service cannot take ($, \", ` or a control "
                                                "character)");
}

Status install(ActionLog& out, const fs::path& install_dir, const std::optional<std::string>& root_path) {
  std::error_code ec;
  // canonical needs the directory to exist; a failure returns the error, which run_action logs as
  // "Failed to install service".
  const fs::path dir = fs::canonical(install_dir, ec);
  if (ec) return IoError::from_error_code(ec);

  const fs::path exe = dir / platform::paths::exe_name("orvik_bus");
  const fs::file_status found = fs::status(exe, ec);
  // A missing executable is no stat failure; any other error is logged and ends the install.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out.error("Cannot stat file path {} err {}", plain_form(exe), debug_form(IoError::from_error_code(ec)));
    return Ok();
  }
  // The registration still goes ahead, but the logged error makes the run fail.
  if (!fs::exists(found)) out.error("Asset not found at location {}", plain_form(exe));

  if (Status s = connect(); !s.ok()) {
    out.error("Error creating service manager {}", debug_form(s.error()));
    return Ok();
  }
  fs::path data_root = dir;
  if (root_path) {
    // Made absolute, not canonical: "data" given in /opt/x becomes /opt/x/data.
    data_root = fs::absolute(*root_path, ec);
    if (ec) return IoError::from_error_code(ec);
  }
  // Either check's error goes back to run_action, before any registration is touched.
  ORVIK_TRY(check_data_root(data_root));
  ORVIK_TRY(platform::account::components_can_reach(data_root, "the data root"));
  services::ServiceConfig config;
  config.display_name = kServiceName;
  config.executable = exe;
  config.arguments = {"--root-path", data_root.string()};
  config.start_type = services::StartType::Auto;

  // An existing registration is changed in place rather than created again.
  auto existing = services::open(kServiceName);
  if (existing.ok()) {
    auto current = existing->config();
    if (!current.ok()) return current.error();
    config.account = current->account;  // set by hand on the registration: a re-install keeps it
    return existing->change_config(config);
  }
  // Any failure to open leads to a create attempt, traced only.
  log::trace(kTarget, "Service not yet created err {}", debug_form(existing.error()));
  auto created = services::create(kServiceName, config);
  if (!created.ok()) {
    out.error("Failed to create new service {}", debug_form(created.error()));
    return Ok();
  }
  (void)created->set_description(kDescription);
  log::info(kTarget, "Done installing service");
  return Ok();
}

Status uninstall(ActionLog& out) {
  auto service = open_for_action(out);
  if (!service) return Ok();
  // Marked before the stop request, so the registration goes once the process ends.
  ORVIK_TRY(service->mark_for_delete());
  // A service that is not running goes at once, so there may be nothing left to ask.
  auto status = service->query_status();
  // A missing registration is tolerated here, because a stopped service is removed as soon as it
  // is marked.
  if (!status.ok() && !services::service_does_not_exist(status.error())) return status.error();
  // Only a registration that still exists and is not stopped is asked to stop.
  if (status.ok() && status->state != ServiceState::Stopped) ORVIK_TRY(service->request_stop());

  // Removed once its process has ended.
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - began >= kRemovalWait) {
      out.error("{} is not deleted. Deletion timed out", kServiceName);
      return Ok();
    }
    auto again = services::open(kServiceName);
    // Any other open failure, or a successful open, means it still exists, so the wait goes on.
    if (!again.ok() && services::service_does_not_exist(again.error())) {
      log::info(kTarget, "{} service is deleted.", kServiceName);
      return Ok();
    }
    std::this_thread::sleep_for(kRemovalPause);
  }
}

Status start(ActionLog& out) {
  auto service = open_for_action(out);
  if (!service) return Ok();
  auto status = service->query_status();
  // A failed status query is returned, and run_action logs it as "Failed to start service".
  if (!status.ok()) return status.error();
  // Starting or running: not started again.
  if (status->state == ServiceState::Stopped || status->state == ServiceState::StopPending)
    ORVIK_TRY(service->start({kStartArgument}));
  // Traced whether or not a start was requested.
  log::trace(kTarget, "{} has been started.", kServiceName);
  return Ok();
}

Status stop(ActionLog& out) {
  auto service = open_for_action(out);
  if (!service) return Ok();
  auto status = service->query_status();
  if (!status.ok()) return status.error();
  // A service that is stop-pending is asked to stop again.
  if (status->state != ServiceState::Stopped) ORVIK_TRY(service->request_stop());
  log::trace(kTarget, "{} is stopped.", kServiceName);
  return Ok();
}

// Runs an action; an error it returns is logged under the action's failure text.
template <typename Action>
bool run_action(const char* failure, Action action) {
  ActionLog out;
  // A returned error becomes one more logged error, so the entry then answers false.
  if (Status s = action(out); !s.ok()) out.error("{} {}", failure, debug_form(s.error()));
  return out.clean();
}

}  // namespace

bool request_install_service(const fs::path& install_dir, const std::optional<std::string>& root_path) {
  // The lambda captures by reference, and run_action calls it before returning.
  return run_action("Failed to install service", [&](ActionLog& out) { return install(out, install_dir, root_path); });
}

bool request_uninstall_service() { return run_action("Failed to uninstall service", uninstall); }

bool request_start_service() { return run_action("Failed to start service", start); }

bool request_stop_service() { return run_action("Failed to stop service", stop); }

Status stop_orvik_bus_service_for_update() {
  const auto other = [](std::string text) { return IoError(IoErrorKind::Other, std::move(text)); };
  // The errors here are returned, not logged, so the caller decides how to report them.
  if (Status s = connect(); !s.ok()) return other("Windows service manager: " + debug_form(s.error()));
  auto service = services::open(kServiceName);
  if (!service.ok())
    return other(std::string("Could not open Windows service ") + kServiceName + ". Install the service or stop " +
                 platform::paths::exe_name("orvik_bus") + " manually, then retry. " + debug_form(service.error()));
  auto status = service->query_status();
  if (!status.ok()) return other(debug_form(status.error()));
  // A stopped service needs no request, and Ok comes back at once.
  if (status->state == ServiceState::Stopped) return Ok();
  if (Status s = service->request_stop(); !s.ok())
    return other(std::string("Failed to stop ") + kServiceName + ". Check the service or kill the orvik_bus process, "
                 "then retry. " + debug_form(s.error()));
  // Returns right after the request, without waiting for the service to stop.
  return Ok();
}

}  // namespace orvik::cli
