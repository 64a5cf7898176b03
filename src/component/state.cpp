#include "component/state.h"

namespace orvik {

std::string get_state_string(ComponentState state) {
  switch (state) {
    case ComponentState::Uninitialized: return "uninitialized";
    case ComponentState::Initialized: return "initialized";
    case ComponentState::Running: return "running";
    case ComponentState::Stopped: return "stopped";
    case ComponentState::Error: return "error";
  }
  return "error";
}

IoError reinit_running_error() { return IoError(IoErrorKind::Other, "service is running; pass --force to reinit"); }

}  // namespace orvik
