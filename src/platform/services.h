// Services: registrations of long-running programs that outlive whoever starts them (the Service Control
// Manager's part). A registration is <platform dir>/services/<name>.json; a started service's pid and
// process start time are in <name>.state.json; its standard output and error go to <name>.log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace orvik::platform::services {

enum class StartType { Auto, Demand, Disabled };
enum class ServiceState { Stopped, StartPending, StopPending, Running };

const char* state_name(ServiceState state);  // "Stopped", "StartPending", "StopPending", "Running"
const char* start_type_name(StartType type);  // "auto", "demand", "disabled"

inline constexpr std::chrono::milliseconds kDefaultStopGrace{10000};

struct ServiceConfig {
  std::string display_name;
  std::filesystem::path executable;  // absolute
  // Launch arguments after the executable. "${NAME}" is replaced by the machine value NAME at each start
  // (in one pass; an unset value makes the start fail).
  std::vector<std::string> arguments;
  StartType start_type = StartType::Auto;
  std::string account;      // empty: the account of whoever starts it
  std::string description;  // kept by change_config
};

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::optional<pid_t> pid;  // while not Stopped
};

// An open service: a name known to exist when it was opened. Every call reads the registration afresh.
class Service {
 public:
  const std::string& name() const { return name_; }

  Result<ServiceConfig> config() const;
  // Replaces everything but the description.
  Status change_config(const ServiceConfig& config);
  Status set_description(std::string_view description);
  // Launches the registered command line detached (own session, stdin /dev/null, output to the log, no
  // inherited descriptors). The start arguments do not reach the command line (as with Windows services,
  // where they go to the service's entry); they are recorded with the pid. Fails when the service runs,
  // is disabled or marked for deletion, or its program cannot be started.
  Status start(const std::vector<std::string>& args = {});
  // Asks the service to stop (SIGTERM) and returns at once: it reports StopPending until its process has
  // ended. Not running is an error.
  Status request_stop();
  // request_stop, then SIGKILL once `grace` has passed; returns when the process has ended.
  Status stop(std::chrono::milliseconds grace = kDefaultStopGrace);
  Result<ServiceStatus> query_status() const;
  // Up to `checks` status queries, each after `pause`, until one reports Stopped; whether one did. A failing
  // query ends the checks with its error.
  Result<bool> await_stopped(int checks, std::chrono::milliseconds pause) const;
  // Removed as soon as it is stopped (at once when it is not running). It cannot be started any more.
  Status mark_for_delete();
  // Stops it when running, then removes the registration.
  Status delete_service(std::chrono::milliseconds grace = kDefaultStopGrace);

 private:
  friend Result<Service> create(std::string_view, const ServiceConfig&);
  friend Result<Service> open(std::string_view);
  explicit Service(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// AlreadyExists when a registration of that name exists.
Result<Service> create(std::string_view name, const ServiceConfig& config);
// A missing registration gives an error for which service_does_not_exist() holds; a corrupted one is
// InvalidData.
Result<Service> open(std::string_view name);
bool service_does_not_exist(const IoError& error);

// Names: letters, digits, '.', '_' and '-', not starting with '.', at most 200 characters.
bool valid_name(std::string_view name);

// The service name when this very process was started by the service layer (not merely a descendant).
std::optional<std::string> current_service();

}  // namespace orvik::platform::services
