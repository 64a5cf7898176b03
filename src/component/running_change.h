// A change of an installed component that may be running: a reinstall. Everything the change needs is
// fetched (and, where it can be, judged) first, while the component runs on; the change begins with the stop.
// A failure before that leaves the component as it was, running or not. A failure after it, once the change
// has put the component's files back (component/reinstall.h says so in its error when it cannot), starts the
// component again when it ran, and the error says what became of it.
//
// The control API answers a download that the program's stop ended (package_manager::download_cancelled) with
// "the service is stopping", which tells the client that nothing changed: the error of a change that began
// never reads as one.
#pragma once

#include <functional>
#include <string>

#include "common/io_error.h"

namespace orvik::component {

class RunningChange {
 public:
  // `running`: whether a process of the component runs now (whatever state was recorded).
  RunningChange(const char* target, std::string name, bool running, std::function<Status()> stop,
                std::function<Status()> start);

  // The change begins: the component is stopped when it runs. A failed stop is the change's error as it is.
  Status begin();
  // The change's outcome, its answer. After the begin a failure starts the component again when it ran:
  // "<error>; <name> was started again", or "<error>; <name> was stopped for the change and does not start
  // again: <why>"; a download the stop ended: "<error>; the change of <name> was undone".
  Status end(Status changed);

 private:
  const char* target_;
  std::string name_;
  bool running_;
  bool begun_ = false;
  std::function<Status()> stop_;
  std::function<Status()> start_;
};

}  // namespace orvik::component
