// updater: finishes a self-update of orvik_cli's bundle (flow.h). Exit status 0 on success with no output,
// 1 with an "Error: " line on standard error, 2 for a command-line error. It writes no log.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "error_form.h"
#include "flow.h"

int main(int argc, char** argv) {
  // A closed output ends a write with an error, not the process in the middle of a copy.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  auto parsed = orvik::updater::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (const auto* exit = std::get_if<orvik::updater::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto result = orvik::updater::run(std::get<orvik::updater::Args>(parsed));
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", orvik::cli::error_line(result.error()).c_str());
    return 1;
  }
  return 0;
}
