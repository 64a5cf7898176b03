// The files of an installed component: runtime data and assets; and the installation the two applications
// (the core application, the web application) share.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "component/state.h"
#include "utils/os_release.h"

namespace orvik::component {

// Whether the path exists; when that cannot be told, the cause is logged at warn under `target` and the
// answer is no (the steps that ask go on as for a missing path).
bool exists_or_warn(const char* target, const std::filesystem::path& path);

// Removes the runtime data (the directory is made again, empty) and the assets of a component, logging each
// removal at trace under the component's target, each by way of a temporary sibling that the next start
// removes when the removal fails (file_system::backup_or_purge_dir). The caller has stopped the component.
Status remove_installation(const char* target, const std::filesystem::path& runtime_dir,
                           const std::filesystem::path& asset_dir);

// An application's package file in the repository and the download directory: "<name>_<version>.tar.gz".
std::string application_package(std::string_view name, std::string_view version);
// Whether the file name is a package of that application, of any version.
bool is_application_package(std::string_view name, std::string_view file);

// One of the two applications: its package comes from the repository's directory <name>, is unpacked into
// <root>/assets/<name>, its data lives in <root>/runtime/<name>, and a runtime from another package (a
// dependency: Node.js, nginx) runs it.
struct Application {
  Application(const std::filesystem::path& root, const char* target, std::string name, SupportedOsType os);

  const char* target;  // the application's log target
  std::string name;    // "orvik-core"
  std::filesystem::path asset_dir;
  std::filesystem::path runtime_dir;
  SupportedOsType os;

  std::string package(std::string_view version) const { return application_package(name, version); }
  // Downloads the version's package, or verifies the cached copy.
  Status fetch(const std::string& version) const;
};

// Whether the install fetches the package when the asset directory is there already (the download
// verifies a cached copy; the core application) or only when it is missing (the web application).
enum class Fetch { Always, WhenAssetsMissing };

// The install chain: the version is checked; the package fetched as `fetch` says and unpacked when the asset
// directory is missing; the runtime directory made; then `prepare_dependency`, whose outcome is reported as
// dependency::prepared_for does under the name `dependency`. The first failure ends the chain. (A reinstall
// replaces the installation as one change instead: component/reinstall.h.)
Status install_application(const Application& app, const std::string& version, Fetch fetch,
                           std::string_view dependency, const std::function<Status()>& prepare_dependency);

// Before an application is installed again: the version is checked before anything is stopped or moved;
// a running one (`runs`, asked after that check) is refused unless forced, and so is one whose journal cannot
// be read (component::check_journal); the package and what `fetch_dependency` downloads for the install are
// fetched while it runs on, so that a download that cannot be had leaves the installation as it was. Whether
// it runs: the reinstall stops it once the new tree is judged (component/running_change.h).
Result<bool> before_reinstall(const Application& app, const std::string& version, bool force,
                              const std::function<bool()>& runs, const std::function<Status()>& fetch_dependency);

struct Reinstall;  // component/reinstall.h

// An application's reinstall (reinstall_application) as its manager records it in `state`: Uninitialized once
// the change has begun (after the reinstall's own `begin`), Initialized once it succeeded; a failure before it
// began leaves the state as it was.
Status reinstall_tracked(const Application& app, const Reinstall& reinstall, ComponentState& state);

// The uninstall of an application: nothing is removed under it while it runs (`running`, whatever state was
// recorded), so it is stopped first; then its installation goes, after what a finished reinstall replaced and
// its journal still names (component/reinstall.h: finish_for_uninstall, whose failure ends the uninstall).
Status uninstall_application(const Application& app, bool running, const std::function<Status()>& stop);

}  // namespace orvik::component
