// The command line of updater: four required options, exit status 2 on a command-line error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace orvik::updater {

inline constexpr const char* kVersion = "1.0.7";

struct Args {
  std::filesystem::path package;
  std::filesystem::path install_dir;
  std::uint32_t wait_pid = 0;  // decimal digits only, 0 to 4294967295
  std::filesystem::path lock_path;
};

// Help or version (status 0, text for standard output) or a command-line error (status 2, text for standard
// error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` is the whole command line, the program's path first.
std::variant<Args, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace orvik::updater
