// The files of an installed component: runtime data and assets.
#pragma once

#include <filesystem>
#include <functional>

#include "common/io_error.h"

namespace orvik::component {

// Whether the path exists; when that cannot be told, the cause is logged at warn under `target` and the
// answer is no (the steps that ask go on as for a missing path).
bool exists_or_warn(const char* target, const std::filesystem::path& path);

// Removes the runtime data (the directory is made again, empty) and the assets of a component, logging each
// removal at trace under the component's target. The caller has stopped the component.
Status remove_installation(const char* target, const std::filesystem::path& runtime_dir,
                           const std::filesystem::path& asset_dir);

// The uninstall of an application: nothing is removed under it while it runs (`running`, whatever state was
// recorded), so it is stopped first; then its installation goes.
Status uninstall_application(const char* target, bool running, const std::function<Status()>& stop,
                             const std::filesystem::path& runtime_dir, const std::filesystem::path& asset_dir);

// Before an application is installed again: a running one (`runs`) is refused unless forced; the package is
// fetched first, so a version the repository cannot give leaves the installation as it was; then a running
// one is stopped.
Status before_reinstall(bool force, bool runs, const std::function<Status()>& fetch_package,
                        const std::function<Status()>& stop);

}  // namespace orvik::component
