#include "dependency/nodejs.h"

#include "common/text.h"
#include "dependency/packaged_program.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "orvik_bus::dependency::nodejs::dependency";

// Probed without arguments.
constexpr PackagedProgram kNode{
    kTarget,
    nullptr,
    {"node", "found node.exe", "node.exe is not executable.", "Attempt to run node.exe failed"},
    {"bin/node", "found node executable", "node is not executable.", "Attempt to run node failed"},
};

}  // namespace

NodeJS::NodeJS(const fs::path& root, SupportedOsType os) : path_(root / "./assets/nodejs"), os_(os) {
  log::trace(kTarget, "create NodeJS dependency");
}

Status NodeJS::prepare() {
  if (!text::exists_quiet(path_)) {
    log::info(kTarget, "NodeJS not found ...");
    ORVIK_TRY(package_manager::download_package(package_, std::string("node"), os_));
    ORVIK_TRY(package_manager::extract_package(package_, path_));
  }
  if (os_ == SupportedOsType::NotSupported) return unsupported_os(kTarget, state_);
  if (state_ != DependencyState::NotPrepared) {
    log::trace(kTarget, "This instance is already running");
    return Ok();
  }
  ORVIK_TRY(check_program(path_, kNode, os_));
  state_ = DependencyState::Prepared;
  return Ok();
}

Status NodeJS::windows_prepare() { return check_program(path_, kNode, SupportedOsType::Windows); }

Status NodeJS::linux_prepare() { return check_program(path_, kNode, SupportedOsType::Linux); }

Result<fs::path> NodeJS::get_executable_path() {
  if (auto exe = program_path(path_, kNode, os_)) return *exe;
  return unsupported_os(kTarget, state_);
}

}  // namespace orvik::dependency
