// Service integration of orvik_bus: the "dispatcher" attempt that attaches the process to the platform's
// service layer, and the Stop control, which SIGTERM and SIGINT deliver (log target orvik_bus::service).
#pragma once

#include <functional>

#include "common/io_error.h"

namespace orvik::service {

inline constexpr const char* kTarget = "orvik_bus::service";
inline constexpr const char* kServiceName = "OrvikBUS";

// Asks the HTTP server to stop gracefully and returns once it has stopped (the server bounds the wait).
// Copies may be used from any thread.
using StopHandle = std::function<void()>;

enum class Control { Stop, Interrogate, Other };
enum class ControlAnswer { NoError, NotImplemented, OtherError };

// Blocks SIGTERM and SIGINT in the calling thread; threads created afterwards inherit the mask, so only the
// stop-signal thread receives them. Call first in main, before any thread exists.
Status block_stop_signals();

// Starts the detached thread that waits for SIGTERM/SIGINT and runs the Stop control for each.
Status start_stop_signal_thread();

// Stores the stop handle, then attaches to the service layer: when the platform's service layer started this
// process, runs the service's entry and blocks until the Stop control has been handled, then succeeds;
// otherwise fails at once (the caller logs it and keeps serving).
Status start_service(StopHandle handle);

// The control handler.
ControlAnswer service_event_handler(Control control);

}  // namespace orvik::service
