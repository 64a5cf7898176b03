// orvik_cli: the operator's client of orvik_bus. Logging first (every run opens orvik_cli.log in the
// working directory), then the command line, then exactly one action. Exit status: 0 on success or when no
// action was given, 1 with an "Error: " line on standard error when the action or the logger failed, when
// what it prints cannot be written, or when anything escapes as an exception (a service action's failure is
// its logged error lines alone), 2 for a command-line error (help and version: 0).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client_logger.h"
#include "command_line.h"
#include "dispatch.h"
#include "logging/log.h"
#include "selfupdate/error_form.h"

namespace {

int fail(const orvik::IoError& error) {
  std::fprintf(stderr, "%s\n", orvik::selfupdate::error_line(error).c_str());
  return 1;
}

// Text that cannot be written ends the run as a failure (logged, so the file keeps it too) rather than in
// silence.
int print(std::string_view text, int status) {
  const orvik::Status written = orvik::selfupdate::write_standard_output(text);
  if (written.ok()) return status;
  orvik::log::error(orvik::cli::kTarget, "{}", orvik::selfupdate::debug_form(written.error()));
  return fail(written.error());
}

int run(int argc, char** argv) {
  if (auto logger = orvik::cli::init_logger("."); !logger.ok()) return fail(logger.error());

  auto parsed = orvik::cli::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (const auto* exit = std::get_if<orvik::cli::ParseExit>(&parsed)) {
    std::fputs(exit->err.c_str(), stderr);
    return exit->out.empty() ? exit->status : print(exit->out, exit->status);
  }
  auto result = orvik::cli::dispatch(std::get<orvik::cli::Cli>(parsed));
  if (!result.ok()) return fail(result.error());
  const int status = result->logged_failure ? 1 : 0;
  // The answer exactly as received, whatever bytes it holds.
  if (const auto& text = result->printed) return print(*text + "\n", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe ends a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (...) {
    return fail(orvik::IoError::from_current_exception());
  }
}
