#include "component/installation.h"

#include <system_error>

#include "common/io_error.h"
#include "common/path_text.h"
#include "component/state.h"
#include "logging/log.h"
#include "utils/file_system.h"

namespace orvik::component {

bool exists_or_warn(const char* target, const std::filesystem::path& path) {
  std::error_code ec;
  const bool found = std::filesystem::exists(path, ec);
  if (ec)
    log::warn(target, "cannot tell whether {} exists: {}", quoted_form(path), IoError::from_error_code(ec).debug());
  return found && !ec;
}

Status remove_installation(const char* target, const std::filesystem::path& runtime_dir,
                           const std::filesystem::path& asset_dir) {
  if (exists_or_warn(target, runtime_dir)) {
    log::trace(target, "removing previous runtime data");
    ORVIK_TRY(file_system::remove_tree_or_err(runtime_dir));
  }
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir));
  if (exists_or_warn(target, asset_dir)) {
    log::trace(target, "removing previous assets");
    ORVIK_TRY(file_system::remove_tree_or_err(asset_dir));
  }
  return Ok();
}

Status uninstall_application(const char* target, bool running, const std::function<Status()>& stop,
                             const std::filesystem::path& runtime_dir, const std::filesystem::path& asset_dir) {
  if (running) {
    log::trace(target, "server application is running. Shuting down previous instance ...");
    ORVIK_TRY(stop());
  }
  return remove_installation(target, runtime_dir, asset_dir);
}

Status before_reinstall(bool force, bool runs, const std::function<Status()>& fetch_package,
                        const std::function<Status()>& stop) {
  if (runs && !force) return reinit_running_error();
  ORVIK_TRY(fetch_package());
  if (runs) ORVIK_TRY(stop());
  return Ok();
}

}  // namespace orvik::component
