/*
 * Maps component states to their log text and builds the refusals the managers share: a reinit of
 * a running component, and an operation the system kind does not support, which also sets the
 * caller's state to Error. checked_state runs a status check under a probe watch and answers with
 * an error instead of a state when a probe could not run.
 */
#include "component/state.h"

#include "logging/log.h"
#include "platform/probe.h"

namespace orvik {

std::string get_state_string(ComponentState state) {
  switch (state) {
    case ComponentState::Uninitialized: return "uninitialized";
    case ComponentState::Initialized: return "initialized";
    case ComponentState::Running: return "running";
    case ComponentState::Stopped: return "stopped";
    case ComponentState::Error: return "error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unsigned char.
  return "error";
}

IoError reinit_running_error() { return IoError(IoErrorKind::Other, "service is running; pass --force to reinit"); }

IoError refuse_unsupported_os(std::string_view target, ComponentState& state, std::string_view refusal,
                              std::string_view detail) {
  log::error(target, "{}", refusal);
  state = ComponentState::Error;
  std::string message(refusal);
  if (!detail.empty()) message += std::string(": ") + std::string(detail);
  return IoError(IoErrorKind::Unsupported, message);
}

Result<ComponentState> checked_state(const std::function<ComponentState()>& check) {
  platform::ProbeWatch watch;
  const ComponentState state = check();
  // The watch exists before the check runs, so a fault from any probe inside it is seen here.
  if (!watch.fault()) return state;
  const IoError& cause = *watch.fault();
  return IoError(cause.kind, "the status check could not run: " + cause.text(), cause.os_code);
}

}  // namespace orvik
