#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

#include "common/path_text.h"
#include "common/text.h"

namespace orvik::cli {
namespace {

constexpr const char* kServiceNames =
    "Stop a service values are \"postgres\", \"mosquitto\", \"redis\", \"orvik-web-app\" or \"orvik-core\"";
constexpr const char* kReinitForce = "Allow reinitialize while the service is running (stops it first)";
constexpr const char* kPackagesStatus = "Provide status of the packages";

// ---------- value rules ----------

CLI::Validator decimal_rule(std::uint64_t max) {
  return CLI::Validator([max](std::string& v) { return text::decimal_problem(v, max); }, "", "decimal");
}

const CLI::Validator kUtf8Rule(
    [](std::string& v) { return is_valid_utf8(v) ? std::string() : std::string("invalid UTF-8 was detected"); }, "",
    "utf8");

const CLI::Validator kNonEmptyRule(
    [](std::string& v) { return v.empty() ? std::string("a value is required but it is empty") : std::string(); }, "",
    "non-empty");

// ---------- option kinds ----------

// Each option takes at most one occurrence; the callback stores the checked value in its field.
template <typename Field>
CLI::Option* add_text(CLI::App& app, const std::string& names, const std::string& value_name, Field& field,
                      const std::string& help = "") {
  return app
      .add_option(names, [&field](const CLI::results_t& r) { field = r.front(); return true; }, help)
      ->type_name(value_name)
      ->check(kUtf8Rule);
}

CLI::Option* add_path(CLI::App& app, const std::string& names, const std::string& value_name,
                      std::filesystem::path& field) {
  return app
      .add_option(names, [&field](const CLI::results_t& r) { field = r.front(); return true; })
      ->type_name(value_name)
      ->check(kNonEmptyRule)
      ->required();
}

// Exactly "true" or "false"; the help shows both.
CLI::Option* add_switch(CLI::App& app, const std::string& names, const std::string& value_name,
                        std::optional<bool>& field, const std::string& help) {
  return app
      .add_option(names, [&field](const CLI::results_t& r) { field = r.front() == "true"; return true; }, help)
      ->type_name(value_name)
      ->check(CLI::IsMember({"true", "false"}));
}

template <typename T>
CLI::Option* add_number(CLI::App& app, const std::string& names, const std::string& value_name,
                        std::optional<T>& field, const std::string& help = "") {
  return app
      .add_option(names,
                  [&field](const CLI::results_t& r) {
                    T value{};
                    std::from_chars(r.front().data(), r.front().data() + r.front().size(), value);
                    field = value;
                    return true;
                  },
                  help)
      ->type_name(value_name)
      ->check(decimal_rule(std::numeric_limits<T>::max()));
}

CLI::Option* add_flag(CLI::App& app, const std::string& names, bool& field, const std::string& help = "") {
  return app.add_flag(names, field, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// ---------- the definition ----------

struct Definition {
  explicit Definition(const std::string& program_name) : app("About", program_name) {}
  CLI::App app;
  std::map<std::string, CLI::App*, std::less<>> subcommands;
  CLI::App* help = nullptr;
  std::optional<std::string> help_topic;
};

// Builds the subcommand and, once parsed, places its record in `slot`.
template <typename Args>
CLI::App* add_subcommand(Definition& def, const std::string& name, Args& args,
                         std::optional<SubcommandList>& slot) {
  CLI::App* sub = def.app.add_subcommand(name);
  sub->final_callback([&args, &slot] { slot = args; });
  def.subcommands[name] = sub;
  return sub;
}

// The records the options write into live beside the definition until the parse has ended.
struct Records {
  Cli cli;
  ReinitializeArgs reinit;
  ReconfigureArgs reconfigure;
  UtilsArgs utils;
  ModifyArgs modify;
  StartArgs start;
  UpdateArgs update;
  CopyUpdaterArgs copy_updater;
};

void define_subcommands(Definition& def, Records& r) {
  std::optional<SubcommandList>& slot = r.cli.command;

  CLI::App* reinit = add_subcommand(def, "reinit", r.reinit, slot);
  add_text(*reinit, "-n,--name", "NAME", r.reinit.name)->required();
  add_text(*reinit, "-V,--version", "VERSION", r.reinit.version)->required();
  add_flag(*reinit, "--force", r.reinit.force, kReinitForce);
  add_flag(*reinit, "--purge", r.reinit.purge, "Delete service data instead of backing it up");

  CLI::App* reconfigure = add_subcommand(def, "reconfigure", r.reconfigure, slot);
  add_text(*reconfigure, "-n,--name", "NAME", r.reconfigure.name)->required();
  add_text(*reconfigure, "-V,--version", "FILE_PATH", r.reconfigure.file_path);

  CLI::App* utils = add_subcommand(def, "utils", r.utils, slot);
  add_number(*utils, "--check-port", "CHECK_PORT", r.utils.check_port);

  CLI::App* modify = add_subcommand(def, "modify", r.modify, slot);
  add_text(*modify, "--name", "NAME", r.modify.name)->required();
  add_text(*modify, "--field", "FIELD", r.modify.field)->required();
  add_text(*modify, "--value", "VALUE", r.modify.value)->required();

  CLI::App* start = add_subcommand(def, "start", r.start, slot);
  add_text(*start, "-n,--name", "NAME", r.start.name)->required();
  add_flag(*start, "-v,--verbose", r.start.verbose);

  CLI::App* update = add_subcommand(def, "update", r.update, slot);
  add_text(*update, "--name", "NAME", r.update.name)->required();
  add_text(*update, "--install-dir", "INSTALL_DIR", r.update.install_dir,
           "Required for dispatcher and orvik-bus-cli; ignored for orvik-core");
  add_text(*update, "--current-version", "CURRENT_VERSION", r.update.current_version,
           "Required for dispatcher; optional for orvik-core and orvik-bus-cli (omit to skip Already-latest check)");
  add_number(*update, "--process-id", "PROCESS_ID", r.update.process_id,
             "Required for dispatcher full update (not --download-only); ignored for orvik-core and orvik-bus-cli");
  add_flag(*update, "--download-only", r.update.download_only);
  add_text(*update, "--os", "OS", r.update.os)->default_str("windows");

  CLI::App* copy = add_subcommand(def, "copy-updater", r.copy_updater, slot);
  add_path(*copy, "--new-updater", "NEW_UPDATER", r.copy_updater.new_updater);
  add_path(*copy, "--install-dir", "INSTALL_DIR", r.copy_updater.install_dir);
  add_path(*copy, "--extract-dir", "EXTRACT_DIR", r.copy_updater.extract_dir);
  add_path(*copy, "--lock-path", "LOCK_PATH", r.copy_updater.lock_path);

  // The help subcommand CLI11 lacks: alone the top-level help, with a name that subcommand's help.
  def.help = def.app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  add_text(*def.help, "SUBCOMMAND", "SUBCOMMAND", def.help_topic);
}

void define(Definition& def, Records& r) {
  CLI::App& app = def.app;
  Cli& cli = r.cli;
  app.require_subcommand(0, 1);
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    std::string usage;
    if (auto f = std::dynamic_pointer_cast<CLI::Formatter>(a->get_formatter())) usage = f->make_usage(a, a->get_name());
    return "error: " + std::string(e.what()) + "\n\n" + usage + "\nFor more information, try '--help'.\n";
  });

  add_text(app, "-s,--start", "START", cli.start, kServiceNames);
  add_text(app, "-p,--stop", "STOP", cli.stop, kServiceNames);
  add_text(app, "-r,--reinitialize", "REINITIALIZE", cli.reinitialize);
  add_flag(app, "--force", cli.force, kReinitForce);
  define_subcommands(def, r);
  add_text(app, "-l,--logs", "LOGS", cli.logs, "Get running logs of services");
  add_number(app, "--lines", "LINES", cli.lines,
             "Number of trailing log lines to return (0 = all). Used with --logs. Optional: omit from the request "
             "when unset; the bus defaults to 100");
  add_switch(app, "-c,--clean", "CLEAN", cli.clean, "Clean all downloaded packages");
  add_flag(app, "-g,--purge", cli.purge, "Delete service data on reinitialize instead of backing it up");
  add_text(app, "--status", "STATUS", cli.status, kPackagesStatus);
  add_text(app, "--uninstall", "UNINSTALL", cli.uninstall, kPackagesStatus);
  add_text(app, "--install-service", "INSTALL_SERVICE", cli.install_service,
           "Install OrvikBUS service at /path/to/root_dir root_dir is the directory contains orvik_bus.exe");
  add_text(app, "--root-path", "ROOT_PATH", cli.root_path,
           "root_path specifies where the data should be stored. This defaults to root_dir in --install-service "
           "command");
  add_text(app, "--reconfigure", "RECONFIGURE", cli.reconfigure, "Reconfigure Orvik services");
  add_switch(app, "--uninstall-service", "UNINSTALL_SERVICE", cli.uninstall_service,
             "Uninstall OrvikBUS service from the system");
  add_switch(app, "--start-service", "START_SERVICE", cli.start_service, "Start OrvikBUS service");
  add_switch(app, "--stop-service", "STOP_SERVICE", cli.stop_service, "Stop OrvikBUS service");
  app.set_version_flag("-V,--version", std::string("orvik_cli ") + kProgramVersion);
}

// ---------- what CLI11 lets through ----------

bool takes_value(const CLI::Option* o) { return o != nullptr && o->get_items_expected_max() > 0; }

bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg.front() == '-'; }

// An option that takes a value, found in one argument: "--name", "--name=value", "-n", "-nvalue", "-n=value",
// or a cluster of short flags ending in such an option ("-gs postgres").
struct ValueOption {
  const CLI::Option* option = nullptr;
  size_t name_end = 0;                     // the option's part of the argument
  size_t value_at = std::string::npos;     // where an attached value begins; npos: the next argument is it
};

// A flag takes no value: CLI11 would read "--force=false" as false and "--force=" as given.
[[noreturn]] void refuse_flag_value(const CLI::Option* flag, const std::string& value) {
  throw CLI::ArgumentMismatch("the flag '" + flag->get_name() + "' takes no value, but " + quoted_text(value) +
                              " was given");
}

// The value-taking option the argument names, if any; a flag given a value there ("-g=0") is refused.
ValueOption find_value_option(const CLI::App& scope, const std::string& arg) {
  if (arg.rfind("--", 0) == 0) {
    size_t eq = arg.find('=');
    const CLI::Option* o = scope.get_option_no_throw(arg.substr(0, eq));
    if (o != nullptr && !takes_value(o) && eq != std::string::npos) refuse_flag_value(o, arg.substr(eq + 1));
    if (!takes_value(o)) return {};
    return {o, std::min(eq, arg.size()), eq == std::string::npos ? eq : eq + 1};
  }
  for (size_t k = 1; k < arg.size(); ++k) {
    const CLI::Option* o = scope.get_option_no_throw(std::string("-") + arg[k]);
    if (o == nullptr) return {};
    if (!takes_value(o)) {
      if (k + 1 < arg.size() && arg[k + 1] == '=') refuse_flag_value(o, arg.substr(k + 2));
      continue;
    }
    if (k + 1 == arg.size()) return {o, arg.size(), std::string::npos};
    return {o, k + 1, arg[k + 1] == '=' ? k + 2 : k + 1};
  }
  return {};
}

// The arguments as CLI11 wants them (last to first, without the program's path), every value a separate
// argument. That closes three of its gaps: it keeps the "=" of "-n=value", drops an empty attached value
// ("--status=") and takes the next argument instead, and takes the argument after an option as its value even
// when that argument is an option of its own ("--status --stop redis", "--status -x", "--lines -1"). The
// client reads such an argument as an option, so the first option lacks its value; an attached value
// ("--status=-x") is the user's explicit choice and stays.
std::vector<std::string> prepare_arguments(const Definition& def, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const CLI::App* scope = &def.app;
  bool options_end = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || !looks_like_option(arg)) {
      if (arg == "--") options_end = true;
      if (!options_end && scope == &def.app) {
        auto sub = def.subcommands.find(arg);
        if (sub != def.subcommands.end()) scope = sub->second;
      }
      out.push_back(arg);
      continue;
    }
    const ValueOption v = find_value_option(*scope, arg);
    if (v.option == nullptr) {
      out.push_back(arg);
      continue;
    }
    out.push_back(arg.substr(0, v.name_end));
    if (v.value_at != std::string::npos) {
      out.push_back(arg.substr(v.value_at));
      continue;
    }
    if (i + 1 >= args.size()) continue;  // CLI11 names the missing value
    if (looks_like_option(args[i + 1]))
      throw CLI::ArgumentMismatch("a value is required for '" + v.option->get_name() + " <" +
                                  v.option->get_type_name() + ">' but none was supplied (" + quoted_text(args[i + 1]) +
                                  " is an option)");
    out.push_back(args[++i]);
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  std::string program = args.empty() ? "" : std::filesystem::path(args.front()).filename().string();
  if (program.empty()) program = "orvik_cli";
  Definition def(program);
  Records records;
  define(def, records);

  std::ostringstream out, err;
  try {
    std::vector<std::string> prepared = prepare_arguments(def, args);
    def.app.parse(prepared);
    if (def.help->parsed()) {
      // App::help would describe the selected subcommand, which is "help" itself.
      if (!def.help_topic)
        return ParseExit{0, def.app.get_formatter()->make_help(&def.app, program, CLI::AppFormatMode::Normal), ""};
      auto sub = def.subcommands.find(*def.help_topic);
      if (sub == def.subcommands.end())
        throw CLI::ExtrasError("unrecognized subcommand " + quoted_text(*def.help_topic), CLI::ExitCodes::ExtrasError);
      return ParseExit{0, sub->second->help(program), ""};
    }
  } catch (const CLI::ParseError& e) {
    int code = def.app.exit(e, out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }
  return records.cli;
}

}  // namespace orvik::cli
