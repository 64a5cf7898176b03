/*
 * Builds a CLI11 parser for the updater's four required options and allows each to appear only
 * once. It turns parse errors, --help and --version into a ParseExit carrying texts and an exit
 * status. A clean parse returns the filled Args. Option callbacks write straight into that local
 * Args, so it is returned only when app.parse completes.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <sstream>

#include "common/path_text.h"
#include "common/text.h"

namespace orvik::updater {
namespace {

// A path option: required, given once, not empty.
void add_path(CLI::App& app, const std::string& name, const std::string& value_name, std::filesystem::path& field) {
  // The callback stores the first value. The validator returns a non-empty message to reject an
  // empty string.
  app.add_option(name, [&field](const CLI::results_t& r) { field = r.front(); return true; })
      ->type_name(value_name)
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) { return v.empty() ? std::string("a value is required but it is empty") : std::string(); },
          "", "non-empty"));
}

}  // namespace

std::variant<Args, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app("Orvik bus-cli bundle updater", "updater");
  // The error text is followed by the usage line, when the formatter is a CLI::Formatter, and a
  // hint to use --help.
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    std::string usage;
    if (auto f = std::dynamic_pointer_cast<CLI::Formatter>(a->get_formatter())) usage = f->make_usage(a, a->get_name());
    return "error: " + std::string(e.what()) + "\n\n" + usage + "\nFor more information, try '--help'.\n";
  });
  // This text, "updater 1.0.7", is the version answer that check_programs_run expects to begin
  // with "updater ".
  app.set_version_flag("-V,--version", std::string("updater ") + kVersion);
  Args parsed;
  add_path(app, "--package", "PACKAGE", parsed.package);
  add_path(app, "--install-dir", "INSTALL_DIR", parsed.install_dir);
  app.add_option("--wait-pid",
                 [&parsed](const CLI::results_t& r) {
                   // The from_chars result is not checked. The decimal validator, bounded by the
                   // uint32 maximum, is what limits the input to plain digits that fit.
                   std::from_chars(r.front().data(), r.front().data() + r.front().size(), parsed.wait_pid);
                   return true;
                 })
      ->type_name("WAIT_PID")
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) { return text::decimal_problem(v, std::numeric_limits<std::uint32_t>::max()); }, "",
          "decimal"));
  add_path(app, "--lock-path", "LOCK_PATH", parsed.lock_path);
  // Every option once: a second value is an error, not a silent replacement.
  for (CLI::Option* o : app.get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::ostringstream out, err;
  try {
    // CLI11's vector overload of parse takes arguments in reverse order. After reversing, the
    // program path is last, so pop_back drops it.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program's path
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // app.exit writes help and version to out with code 0 and errors to err. Any non-zero code
    // becomes the status 2 documented in the header.
    const int code = app.exit(e, out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }
  return parsed;
}

}  // namespace orvik::updater
