#include "service/service_control.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "platform/services.h"

namespace orvik::service {
namespace {

// The process-wide service state. Never destroyed: the detached dispatcher and signal threads may still
// use it while the process exits.
struct OrvikBusService {
  std::mutex mu;
  bool registered = false;  // the control handler is in place (the service's entry ran)
  std::optional<StopHandle> server_handle;
  bool stop_requested = false;
  bool stopped = false;  // the Stop control has finished its graceful stop
  std::condition_variable stopped_cv;
};

OrvikBusService& service_instance() {
  static OrvikBusService* instance = new OrvikBusService();
  return *instance;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The service's entry: registers the control handler and reports the service running. The service layer
// learns the state from the process itself, so the reports are the log lines.
void ffi_service_main() {
  log::info(kTarget, "Start service");
  auto& s = service_instance();
  std::lock_guard lk(s.mu);
  s.registered = true;
  log::info(kTarget, "Initialized");
  log::info(kTarget, "Started");
}

// Stops the server gracefully and waits until it has stopped.
void stop_task() {
  auto& s = service_instance();
  std::unique_lock lk(s.mu);
  if (s.server_handle) {
    StopHandle handle = *s.server_handle;
    handle();
  }
  s.stopped = true;
  s.stopped_cv.notify_all();
}

void signal_loop() {
  sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    int rc = ::sigwait(&set, &sig);
    if (rc != 0) {
      if (rc == EINTR) continue;
      log::error(kTarget, "waiting for stop signals failed: {}", IoError::from_errno(rc).debug());
      return;
    }
    service_event_handler(Control::Stop);
  }
}

}  // namespace

Status block_stop_signals() {
  sigset_t set = stop_signals();
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return IoError::from_errno(rc, "cannot block the stop signals");
  return Ok();
}

Status start_stop_signal_thread() {
  try {
    std::thread(signal_loop).detach();
  } catch (const std::system_error& e) {
    return IoError::from_error_code(e.code());
  }
  return Ok();
}

Status start_service(StopHandle handle) {
  auto& s = service_instance();
  {
    std::lock_guard lk(s.mu);
    s.server_handle = std::move(handle);
    // A Stop control that came during start-up found no server to stop: stop it now.
    if (s.stop_requested) (*s.server_handle)();
  }
  if (!platform::services::current_service()) {
    // Started from a console: there is no service layer to connect to.
    return IoError(IoErrorKind::Other, "The service process could not connect to the service controller.");
  }
  ffi_service_main();
  std::unique_lock lk(s.mu);
  s.stopped_cv.wait(lk, [&] { return s.stopped; });
  return Ok();
}

ControlAnswer service_event_handler(Control control) {
  switch (control) {
    case Control::Stop: {
      log::trace(kTarget, "sent stop status");
      {
        std::lock_guard lk(service_instance().mu);
        service_instance().stop_requested = true;
      }
      stop_task();
      return ControlAnswer::NoError;
    }
    case Control::Interrogate:
      return ControlAnswer::NoError;
    case Control::Other:
      break;
  }
  return ControlAnswer::NotImplemented;
}

}  // namespace orvik::service
