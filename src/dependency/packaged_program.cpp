/*
 * Shared steps of the dependencies that ship a program in a package. The package is fetched and
 * unpacked only while its asset directory is absent. The program's path is picked from the
 * per-system place of a PackagedProgram. check_program then confirms that the file exists and can
 * be started, and unsupported_os records a refusal in the caller's state.
 */
#include "dependency/packaged_program.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "platform/probe.h"
#include "utils/file_system.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

// Points into the PackagedProgram itself, so the result lives as long as that object; nullptr
// marks NotSupported, and both callers test it before use.
const ProgramPlace* place_for(const PackagedProgram& program, SupportedOsType os) {
  switch (os) {
    case SupportedOsType::Windows:
      return &program.windows_kind;
    case SupportedOsType::Linux:
      return &program.linux_kind;
    case SupportedOsType::NotSupported:
      break;
  }
  return nullptr;
}

}  // namespace

Status fetch_when_missing(const char* target, const char* shown, const std::string& package, const char* dir,
                          const fs::path& asset_dir, SupportedOsType os) {
  // An existing directory counts as present whatever it holds; a partly unpacked one is only
  // caught later, by check_program finding no program file.
  if (text::exists_quiet(asset_dir)) return Ok();
  log::info(target, "{} not found ...", shown);
  ORVIK_TRY(download_when_missing(package, dir, asset_dir, os));
  return package_manager::extract_package(package, asset_dir);
}

Status download_when_missing(const std::string& package, const char* dir, const fs::path& asset_dir,
                             SupportedOsType os) {
  if (text::exists_quiet(asset_dir)) return Ok();
  return package_manager::download_package(package, std::string(dir), os);
}

std::optional<fs::path> program_path(const fs::path& asset_dir, const PackagedProgram& program, SupportedOsType os) {
  const ProgramPlace* place = place_for(program, os);
  if (place == nullptr) return std::nullopt;
  if (os == SupportedOsType::Windows) return asset_dir / platform::paths::exe_name(place->path);
  return asset_dir / place->path;
}

Status check_program(const fs::path& asset_dir, const PackagedProgram& program, SupportedOsType os) {
  const ProgramPlace* place = place_for(program, os);
  if (place == nullptr) return IoError(IoErrorKind::Unsupported, "Unsupported OS");
  // The optional always holds a value here: place is non-null only for Windows or Linux, and
  // program_path returns a path for both.
  const fs::path exe = *program_path(asset_dir, program, os);
  ORVIK_TRY(file_system::exists_or_err(exe));
  log::trace(program.target, "{}", place->found);
  std::vector<std::string> args;
  if (program.probe_arg != nullptr) args.emplace_back(program.probe_arg);
  if (!platform::probe_program(exe, args).ok()) {
    log::warn(program.target, "{}", platform::probe_failure_line(exe, place->not_executable));
    return IoError(IoErrorKind::Other, place->failed);
  }
  return Ok();
}

IoError unsupported_os(const char* target, DependencyState& state) {
  log::error(target, "Unsupported OS");
  state = DependencyState::UnsupportedOs;
  return IoError(IoErrorKind::Unsupported, "Unsupported OS");
}

}  // namespace orvik::dependency
