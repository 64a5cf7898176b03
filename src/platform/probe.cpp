#include "platform/probe.h"

#include <utility>

#include "platform/process.h"

namespace orvik::platform {

Status probe_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  process::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  opts.as_service_account();
  return probe_program(std::move(opts), limit);
}

Status probe_program(process::SpawnOptions options, std::chrono::milliseconds limit) {
  options.stdout_mode = process::Stdio::Capture;
  options.stderr_mode = process::Stdio::Capture;
  options.new_process_group = true;  // a time-out kills whatever the probe started
  auto child = process::spawn(options);
  if (!child.ok()) return child.error();
  (void)child->wait_with_output(limit);
  return Ok();
}

}  // namespace orvik::platform
