/*
 * Turns the outcome of preparing a dependency into the application's answer: it is traced in the
 * application's log target, and a failure is wrapped in an Other error that names the application.
 */
#include "dependency/dependency_state.h"

#include <string>

#include "logging/log.h"

namespace orvik::dependency {

Status prepared_for(const char* target, std::string_view dependency, std::string_view application,
                    const Status& prepared) {
  if (!prepared.ok()) {
    log::trace(target, "{} dependency initialization\n                    failed for {} {}", dependency,
               application, prepared.error().debug());
    return IoError(IoErrorKind::Other, std::string(application) + ": manager: prepare: " + prepared.error().debug());
  }
  log::trace(target, "{} is ready for {}", dependency, application);
  return Ok();
}

}  // namespace orvik::dependency
