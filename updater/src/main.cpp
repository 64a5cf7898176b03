// updater: finishes a self-update of orvik_cli's bundle (flow.h). Exit status 0 on success with no output,
// 1 with an "Error: " line on standard error (also for an exception that escapes, or help or version that
// cannot be written), 2 for a command-line error. It writes no log.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "selfupdate/error_form.h"
#include "flow.h"

namespace {

int fail(const orvik::IoError& error) {
  std::fprintf(stderr, "%s\n", orvik::selfupdate::error_line(error).c_str());
  return 1;
}

int run(int argc, char** argv) {
  auto parsed = orvik::updater::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (const auto* exit = std::get_if<orvik::updater::ParseExit>(&parsed)) {
    std::fputs(exit->err.c_str(), stderr);
    // Help or version that cannot be written is a failed run.
    if (const orvik::Status written = orvik::selfupdate::write_standard_output(exit->out); !written.ok())
      return fail(written.error());
    return exit->status;
  }
  auto result = orvik::updater::run(std::get<orvik::updater::Args>(parsed));
  if (!result.ok()) return fail(result.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output ends a write with an error, not the process in the middle of a copy.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (...) {
    return fail(orvik::IoError::from_current_exception());
  }
}
