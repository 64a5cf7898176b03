/*
 * Runs bounded start-up probes of programs and keeps, per thread, the resource failures that would
 * make a check's answer false. ProbeWatch objects form a thread-local stack through outer_, pushed
 * by the constructor and popped by the destructor. The note_* functions write only into the
 * innermost watch, and only when it holds no error yet.
 */
#include "platform/probe.h"

#include <cerrno>
#include <utility>

#include "platform/account.h"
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

std::string probe_failure_line(const std::filesystem::path& program, std::string_view not_executable) {
  Status reach = account::components_can_reach(program.parent_path(), "the program's directory");
  return reach.ok() ? std::string(not_executable) : reach.error().message;
}

namespace {

// Innermost live watch of this thread, or null; each thread has its own chain, so no other
// thread's watch sees its failures.
thread_local ProbeWatch* current_watch = nullptr;

}  // namespace

bool cannot_run(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

ProbeWatch::ProbeWatch() : outer_(current_watch) { current_watch = this; }

ProbeWatch::~ProbeWatch() { current_watch = outer_; }

void note_probe_failure(const IoError& error) {
  // A later failure, or one that cannot_run rejects, leaves an already noted fault_ unchanged.
  if (current_watch == nullptr || current_watch->fault_ || !cannot_run(error.os_code)) return;
  current_watch->fault_ = error;
}

void note_check_failure(const IoError& error) {
  if (current_watch != nullptr && !current_watch->fault_) current_watch->fault_ = error;
}

void note_probe_failure(int err, std::string_view what) {
  if (current_watch != nullptr && cannot_run(err)) note_probe_failure(IoError::from_errno(err, std::string(what)));
}

}  // namespace orvik::platform
