#include "component/running_change.h"

#include <utility>

#include "logging/log.h"
#include "package_manager/http_download.h"

namespace orvik::component {

RunningChange::RunningChange(const char* target, std::string name, bool running, std::function<Status()> stop,
                             std::function<Status()> start)
    : target_(target), name_(std::move(name)), running_(running), stop_(std::move(stop)), start_(std::move(start)) {}

Status RunningChange::begin() {
  if (running_) ORVIK_TRY(stop_());
  begun_ = true;
  return Ok();
}

Status RunningChange::end(Status changed) {
  if (changed.ok() || !begun_) return changed;
  IoError e = changed.error();
  // The change has put back what it could; whether it did is its error's to say.
  if (package_manager::download_cancelled(e)) {
    e.os_code = 0;  // no longer a cancelled download: its answer is not the 503 that says nothing changed
    e.message += "; the change of " + name_ + " was undone";
  }
  if (!running_) return e;
  log::warn(target_, "the change of {} failed after its stop ({}); starting it again", name_, e.text());
  if (Status again = start_(); !again.ok()) {
    log::error(target_, "{} does not start again after the failed change: {}", name_, again.error().text());
    e.message += "; " + name_ + " was stopped for the change and does not start again: " + again.error().text();
    return e;
  }
  e.message += "; " + name_ + " was started again";
  return e;
}

}  // namespace orvik::component
