// The command line of orvik_cli: the records parsing fills and the parse itself (CLI11, made as strict as the
// client promises its callers: decimal numbers only, ranges named, no option twice, UTF-8 text, a separate
// value never taken from something that looks like an option).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvik::cli {

inline constexpr const char* kProgramVersion = "v1.0.7";

struct ReinitializeArgs {
  std::string name;
  std::string version;
  bool force = false;
  bool purge = false;
};

struct ReconfigureArgs {
  std::string name;
  std::optional<std::string> file_path;  // given as -V/--version
};

struct UtilsArgs {
  std::optional<std::uint16_t> check_port;
};

struct ModifyArgs {
  std::string name;
  std::string field;
  std::string value;
};

struct StartArgs {
  std::string name;
  bool verbose = false;
};

struct UpdateArgs {
  std::string name;
  std::optional<std::string> install_dir;
  std::optional<std::string> current_version;
  std::optional<std::uint32_t> process_id;
  bool download_only = false;
  std::string os = "windows";
};

struct CopyUpdaterArgs {
  std::filesystem::path new_updater;
  std::filesystem::path install_dir;
  std::filesystem::path extract_dir;
  std::filesystem::path lock_path;
};

using SubcommandList =
    std::variant<ReinitializeArgs, ReconfigureArgs, UtilsArgs, ModifyArgs, StartArgs, UpdateArgs, CopyUpdaterArgs>;

// The top level, fields in definition order. The four true/false options keep their value, though only their
// presence selects an action.
struct Cli {
  std::optional<std::string> start;
  std::optional<std::string> stop;
  std::optional<std::string> reinitialize;
  bool force = false;
  std::optional<SubcommandList> command;
  std::optional<std::string> logs;
  std::optional<std::uint64_t> lines;
  std::optional<bool> clean;
  bool purge = false;
  std::optional<std::string> status;
  std::optional<std::string> uninstall;
  std::optional<std::string> install_service;
  std::optional<std::string> root_path;
  std::optional<std::string> reconfigure;
  std::optional<bool> uninstall_service;
  std::optional<bool> start_service;
  std::optional<bool> stop_service;
};

// The run ends inside the parser: help or version (status 0, text for standard output) or a command-line
// error (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` is the whole command line, the program's own path first (it names the program in the usage line).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace orvik::cli
