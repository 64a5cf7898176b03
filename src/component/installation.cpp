#include "component/installation.h"

#include "common/text.h"
#include "logging/log.h"
#include "utils/file_system.h"

namespace orvik::component {

Status remove_installation(const char* target, const std::filesystem::path& runtime_dir,
                           const std::filesystem::path& asset_dir) {
  if (text::exists_quiet(runtime_dir)) {
    log::trace(target, "removing previous runtime data");
    ORVIK_TRY(file_system::remove_tree_or_err(runtime_dir));
  }
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir));
  if (text::exists_quiet(asset_dir)) {
    log::trace(target, "removing previous assets");
    ORVIK_TRY(file_system::remove_tree_or_err(asset_dir));
  }
  return Ok();
}

}  // namespace orvik::component
