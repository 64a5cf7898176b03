// The client's side of the service registration "OrvikBUS" on the platform's service layer: the four
// operator actions and the stop before a self-update.
//
// The operator actions log every step and failure (target orvik_cli) and never fail with an error value:
// they answer whether they logged an error, and a run that did ends with status 1. None of them waits for
// the service to reach a new state, except the removal check of the uninstall.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"

namespace orvik::cli {

inline constexpr const char* kServiceName = "OrvikBUS";

// Registers orvik_bus of the installation directory (in its canonical form) as "OrvikBUS", started
// automatically with "--root-path" and the data root: `root_path` made absolute against the current
// directory (the service starts in "/"), else the canonical installation directory. A data root holding `$`,
// `"`, a backquote or a control character is refused, and so is one below a directory the components' account
// cannot enter (platform/account.h). An existing registration is changed in place and
// keeps its account and description; a new one gets the description.
[[nodiscard]] bool request_install_service(const std::filesystem::path& install_dir,
                                           const std::optional<std::string>& root_path);
// Marks the registration for deletion, asks a running service to stop, then checks at once and once a
// second, for up to 5 seconds, that the registration is gone.
[[nodiscard]] bool request_uninstall_service();
// Starts the service with the one start argument "Started by OrvikCLI" unless it runs or is starting.
[[nodiscard]] bool request_start_service();
// Asks a service that is not stopped to stop.
[[nodiscard]] bool request_stop_service();

// Asks the service to stop and returns at once; logs nothing. Every failure is Other, with a text for the
// operator.
Status stop_orvik_bus_service_for_update();

}  // namespace orvik::cli
