// orvik_cli: the operator's client of orvik_bus. Logging first (every run opens orvik_cli.log in the
// working directory), then the command line, then exactly one action. Exit status: 0 on success or when no
// action was given, 1 with an "Error: " line on standard error when the action or the logger failed (a
// service action's failure is its logged error lines alone), 2 for a command-line error (help and
// version: 0).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client_logger.h"
#include "command_line.h"
#include "dispatch.h"

namespace {

int fail(const orvik::IoError& error) {
  std::fprintf(stderr, "%s\n", orvik::cli::error_line(error).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe ends a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto logger = orvik::cli::init_logger("."); !logger.ok()) return fail(logger.error());

  auto parsed = orvik::cli::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (const auto* exit = std::get_if<orvik::cli::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto result = orvik::cli::dispatch(std::get<orvik::cli::Cli>(parsed));
  if (!result.ok()) return fail(result.error());
  if (const auto& text = result->printed) {
    // The answer exactly as received, whatever bytes it holds.
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  }
  return result->logged_failure ? 1 : 0;
}
