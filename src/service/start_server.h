// Server start-up: directories, the configuration store, the five component managers with their first
// status checks, the control port and the HTTP control API bound to 127.0.0.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/io_error.h"
#include "service/service_control.h"

namespace orvik::service {

// The bound control API. serve() runs it until it stops; stop_handle() copies may stop it from any thread.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  virtual Status serve() = 0;
  virtual StopHandle stop_handle() = 0;
  virtual std::uint16_t port() const = 0;
  // After serve(): requests outlived the graceful-stop bound and their manager work still runs. It cannot
  // be interrupted, so the process must end without releasing what that work uses.
  virtual bool work_left_running() const = 0;
};

// `port` is the --port value; without it the configured service_port is used, else 2000.
Result<std::unique_ptr<RunningServer>> start_server(const std::filesystem::path& root,
                                                   std::optional<std::uint16_t> port);

}  // namespace orvik::service
