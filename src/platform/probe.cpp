#include "platform/probe.h"

#include "platform/process.h"

namespace orvik::platform {

Status probe_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  namespace proc = process;
  proc::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  opts.stdout_mode = proc::Stdio::Capture;
  opts.stderr_mode = proc::Stdio::Capture;
  opts.new_process_group = true;  // a time-out kills whatever the probe started
  auto child = proc::spawn(opts);
  if (!child.ok()) return child.error();
  (void)child->wait_with_output(limit);
  return Ok();
}

}  // namespace orvik::platform
