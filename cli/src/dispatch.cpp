/*
 * Turns a parsed Cli into exactly one action and its outcome into an Ending. kRows is scanned in
 * order and the first row whose given test holds runs; subcommands go through run_subcommand,
 * which visits the variant. The helpers printed, silent and logged convert each action's result:
 * an error passes through unchanged, printed keeps the answer for standard output, silent drops
 * it, and logged marks a failure that only the log reports.
 */
#include "dispatch.h"

#include <array>
#include <filesystem>
#include <type_traits>

#include "checkport.h"
#include "control_client.h"
#include "copy_updater.h"
#include "service_actions.h"
#include "update.h"

namespace orvik::cli {
namespace {

// The answer printed, or only the outcome kept.
Result<Ending> printed(Result<Printed> answer) {
  // The error value is returned as is, so main prints it as the "Error:" line.
  if (!answer.ok()) return answer.error();
  return Ending{std::move(*answer)};
}
Result<Ending> printed(Result<std::string> answer) {
  if (!answer.ok()) return answer.error();
  return Ending{Printed(std::move(*answer))};
}
// The answer text is discarded: these actions print nothing on success.
Result<Ending> silent(Result<std::string> answer) {
  if (!answer.ok()) return answer.error();
  return Ending{};
}
// A service action has logged whatever went wrong.
Result<Ending> logged(bool clean) { return Ending{std::nullopt, !clean}; }

// Each alternative of SubcommandList has its own branch; the lambda's return type is fixed so that
// every branch yields the same Result.
Result<Ending> run_subcommand(const SubcommandList& command) {
  return std::visit(
      [](const auto& a) -> Result<Ending> {
        using Args = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<Args, ReinitializeArgs>) {
          return silent(request_reinit_w_version(a.name, a.version, a.force, a.purge));
        } else if constexpr (std::is_same_v<Args, ReconfigureArgs>) {
          return silent(request_reconfigure(a.name, a.file_path));
        } else if constexpr (std::is_same_v<Args, UtilsArgs>) {
          // utils without --check-port still succeeds and prints this text.
          if (!a.check_port) return Ending{Printed("no valid requests")};
          // The port check's answer is printed as the word true or false.
          return Ending{Printed(checkport::is_free(*a.check_port) ? "true" : "false")};
        } else if constexpr (std::is_same_v<Args, ModifyArgs>) {
          return silent(request_modify(a.name, a.field, a.value));
        } else if constexpr (std::is_same_v<Args, StartArgs>) {
          return silent(request_start(a.name, a.verbose));
        } else if constexpr (std::is_same_v<Args, UpdateArgs>) {
          return printed(request_update(a));
        } else {
          // Adding an alternative to SubcommandList without a branch above stops the build here
          // instead of running copy-updater for it.
          static_assert(std::is_same_v<Args, CopyUpdaterArgs>);
          // An error from copy-updater ends the run; success prints nothing.
          ORVIK_TRY(run_copy_updater(a));
          return Ending{};
        }
      },
      command);
}

// Plain function pointers, which the captureless lambdas in kRows convert to; run is called only
// after given returned true, so it may dereference the option.
struct Row {
  bool (*given)(const Cli&);
  Result<Ending> (*run)(const Cli&);
};

// In order of precedence.
const std::array<Row, 13> kRows{{
    {[](const Cli& c) { return c.status.has_value(); },
     [](const Cli& c) { return printed(request_status(*c.status)); }},
    {[](const Cli& c) { return c.stop.has_value(); }, [](const Cli& c) { return silent(request_stop(*c.stop)); }},
    {[](const Cli& c) { return c.start.has_value(); },
     [](const Cli& c) { return silent(request_start(*c.start, false)); }},
    {[](const Cli& c) { return c.reconfigure.has_value(); },
     [](const Cli& c) { return silent(request_reconfigure(*c.reconfigure, std::nullopt)); }},
    {[](const Cli& c) { return c.uninstall.has_value(); },
     [](const Cli& c) { return printed(request_uninstall(*c.uninstall)); }},
    {[](const Cli& c) { return c.command.has_value(); }, [](const Cli& c) { return run_subcommand(*c.command); }},
    {[](const Cli& c) { return c.reinitialize.has_value(); },
     [](const Cli& c) { return silent(request_reinit(*c.reinitialize, c.force, c.purge)); }},
    {[](const Cli& c) { return c.logs.has_value(); },
     [](const Cli& c) { return printed(request_logs(*c.logs, c.lines)); }},
    // The value of the four true/false options is never looked at: only their presence counts.
    {[](const Cli& c) { return c.clean.has_value(); }, [](const Cli&) { return silent(request_clean()); }},
    {[](const Cli& c) { return c.install_service.has_value(); },
     [](const Cli& c) { return logged(request_install_service(*c.install_service, c.root_path)); }},
    {[](const Cli& c) { return c.uninstall_service.has_value(); },
     [](const Cli&) { return logged(request_uninstall_service()); }},
    {[](const Cli& c) { return c.start_service.has_value(); },
     [](const Cli&) { return logged(request_start_service()); }},
    {[](const Cli& c) { return c.stop_service.has_value(); },
     [](const Cli&) { return logged(request_stop_service()); }},
}};

}  // namespace

Result<Ending> dispatch(const Cli& cli) {
  // With several options given, only the earliest row runs: --status with --stop asks for the
  // status alone.
  for (const Row& row : kRows)
    if (row.given(cli)) return row.run(cli);
  // No action on the command line: nothing printed, exit status 0.
  return Ending{};
}

}  // namespace orvik::cli
