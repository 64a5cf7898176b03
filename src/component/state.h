// Life-cycle state of a stack component, and the refusals every manager shares: a running component's
// reinit and an unsupported system kind.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik {

enum class ComponentState : unsigned char { Uninitialized = 0, Initialized = 1, Running = 2, Stopped = 3, Error = 4 };

std::string get_state_string(ComponentState state);  // "uninitialized", "initialized", ...
IoError reinit_running_error();                      // Other, "service is running; pass --force to reinit"

// An operation refused for the system kind: `refusal` logged at error in `target`, the state set to Error,
// and the Unsupported error "<refusal>", or "<refusal>: <detail>" when a detail is given.
IoError refuse_unsupported_os(std::string_view target, ComponentState& state, std::string_view refusal,
                              std::string_view detail = {});

// The answer of a status check: the state `check` decided, or, when one of its probes could not run (no
// descriptor, no memory or process: platform::ProbeWatch), the error "the status check could not run:
// <cause>". Never a state read from a probe that did not run. Run it where the check runs (the watch is the
// thread's).
Result<ComponentState> checked_state(const std::function<ComponentState()>& check);

}  // namespace orvik
