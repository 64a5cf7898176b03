// Life-cycle state of a stack component, and the shared refusal of a running component's reinit.
#pragma once

#include <string>

#include "common/io_error.h"

namespace orvik {

enum class ComponentState : unsigned char { Uninitialized = 0, Initialized = 1, Running = 2, Stopped = 3, Error = 4 };

std::string get_state_string(ComponentState state);  // "uninitialized", "initialized", ...
IoError reinit_running_error();                      // Other, "service is running; pass --force to reinit"

}  // namespace orvik
