#include "dependency/nodejs.h"

#include <sys/stat.h>

#include "platform/probe.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "utils/file_system.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "orvik_bus::dependency::nodejs::dependency";

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

NodeJS::NodeJS(const fs::path& root, SupportedOsType os) : path_(root / "./assets/nodejs"), os_(os) {
  log::trace(kTarget, "create NodeJS dependency");
}

Status NodeJS::prepare() {
  if (!present(path_)) {
    log::info(kTarget, "NodeJS not found ...");
    ORVIK_TRY(package_manager::download_package(package_, std::string("node"), os_));
    ORVIK_TRY(package_manager::extract_package(package_, path_));
  }
  switch (os_) {
    case SupportedOsType::Windows:
    case SupportedOsType::Linux:
      if (state_ == DependencyState::NotPrepared) {
        ORVIK_TRY(os_ == SupportedOsType::Windows ? windows_prepare() : linux_prepare());
        state_ = DependencyState::Prepared;
      } else {
        log::trace(kTarget, "This instance is already running");
      }
      return Ok();
    case SupportedOsType::NotSupported:
      break;
  }
  log::error(kTarget, "Unsupported OS");
  state_ = DependencyState::UnsupportedOs;
  return IoError(IoErrorKind::Unsupported, "Unsupported OS");
}

Status NodeJS::windows_prepare() {
  const fs::path exe = path_ / platform::paths::exe_name("node");
  ORVIK_TRY(file_system::exists_or_err(exe));
  log::trace(kTarget, "found node.exe");
  if (!platform::probe_program(exe, {}).ok()) {
    log::warn(kTarget, "node.exe is not executable.");
    return IoError(IoErrorKind::Other, "Attempt to run node.exe failed");
  }
  return Ok();
}

Status NodeJS::linux_prepare() {
  const fs::path exe = path_ / "bin/node";
  ORVIK_TRY(file_system::exists_or_err(exe));
  log::trace(kTarget, "found node executable");
  if (!platform::probe_program(exe, {}).ok()) {
    log::warn(kTarget, "node is not executable.");
    return IoError(IoErrorKind::Other, "Attempt to run node failed");
  }
  return Ok();
}

Result<fs::path> NodeJS::get_executable_path() {
  switch (os_) {
    case SupportedOsType::Windows:
      return path_ / platform::paths::exe_name("node");
    case SupportedOsType::Linux:
      return path_ / "bin/node";
    case SupportedOsType::NotSupported:
      break;
  }
  log::error(kTarget, "Unsupported OS");
  state_ = DependencyState::UnsupportedOs;
  return IoError(IoErrorKind::Unsupported, "Unsupported OS");
}

}  // namespace orvik::dependency
