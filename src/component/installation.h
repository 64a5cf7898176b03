// The files of an installed component: runtime data and assets.
#pragma once

#include <filesystem>

#include "common/io_error.h"

namespace orvik::component {

// Removes the runtime data (the directory is made again, empty) and the assets of a component, logging each
// removal at trace under the component's target. The caller has stopped the component.
Status remove_installation(const char* target, const std::filesystem::path& runtime_dir,
                           const std::filesystem::path& asset_dir);

}  // namespace orvik::component
