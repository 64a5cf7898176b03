// The program a dependency's package ships (nginx, node): the package fetched when missing, where the
// program lies for each system kind, the bounded check that it can be started, and the "Unsupported OS"
// failure. Used by the dependencies of this module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "dependency/dependency_state.h"
#include "utils/os_release.h"

namespace orvik::dependency {

// One system kind's place of the program below the asset directory, and the texts of its check.
struct ProgramPlace {
  const char* path;            // the Windows kind adds the host's executable suffix
  const char* found;           // trace, once the file is there
  const char* not_executable;  // warn, when it cannot be started
  const char* failed;          // the Other error then
};

struct PackagedProgram {
  const char* target;     // the dependency's log target
  const char* probe_arg;  // the probe's one argument, or nullptr for none
  ProgramPlace windows_kind;
  ProgramPlace linux_kind;
};

// The dependency's package, downloaded (or its cached copy verified) and unpacked into the asset directory
// when that directory is missing, after the info line "<shown> not found ..."; `dir` is its directory in
// the repository.
Status fetch_when_missing(const char* target, const char* shown, const std::string& package, const char* dir,
                          const std::filesystem::path& asset_dir, SupportedOsType os);
// Its first half: the package downloaded (or its cached copy verified) when the asset directory is missing,
// nothing unpacked. A change that will need it calls this before it stops or moves anything.
Status download_when_missing(const std::string& package, const char* dir, const std::filesystem::path& asset_dir,
                             SupportedOsType os);

// The program's path for the system kind; none for NotSupported.
std::optional<std::filesystem::path> program_path(const std::filesystem::path& asset_dir,
                                                  const PackagedProgram& program, SupportedOsType os);

// NotFound ("Asset not found at location ...") when the file is missing; then the "found" line and the
// bounded probe (platform::probe_program); a program that cannot be started is the warning and the Other
// error of its place. NotSupported is refused as unsupported_os would, without touching a state.
Status check_program(const std::filesystem::path& asset_dir, const PackagedProgram& program, SupportedOsType os);

// Logs "Unsupported OS" at error in the target, marks the dependency UnsupportedOs and gives the
// Unsupported error "Unsupported OS".
IoError unsupported_os(const char* target, DependencyState& state);

}  // namespace orvik::dependency
