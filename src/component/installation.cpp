/*
 * Lays out where an application's package, assets and runtime data go, and runs the install, the
 * checks before a reinstall, and the uninstall over them. Application joins a root with the name
 * to give assets/<name> and runtime/<name>, and its fetch hands the package file name to the
 * package manager. Each chain stops at its first failing step through ORVIK_TRY. The reinstall
 * itself is done by reinstall_application, which reinstall_tracked wraps to record the component
 * state, and the uninstall ends in remove_installation.
 */
#include "component/installation.h"

#include <system_error>
#include <utility>

#include "common/io_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "component/reinstall.h"
#include "component/state.h"
#include "dependency/dependency_state.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "utils/file_system.h"

namespace orvik::component {

namespace {

constexpr std::string_view kPackageSuffix = ".tar.gz";

}  // namespace

bool exists_or_warn(const char* target, const std::filesystem::path& path) {
  std::error_code ec;
  const bool found = std::filesystem::exists(path, ec);
  if (ec)
    log::warn(target, "cannot tell whether {} exists: {}", quoted_form(path), IoError::from_error_code(ec).debug());
  // std::filesystem::exists returns false when it sets ec, but the answer is trusted only when ec
  // is clear, so a path that cannot be checked counts as missing.
  return found && !ec;
}

Status remove_installation(const char* target, const std::filesystem::path& runtime_dir,
                           const std::filesystem::path& asset_dir) {
  if (exists_or_warn(target, runtime_dir)) {
    log::trace(target, "removing previous runtime data");
    ORVIK_TRY(file_system::backup_or_purge_dir(runtime_dir, true));
  }
  // The runtime directory is made whether or not it existed, so the component always finds it
  // present and empty; the asset directory is left absent.
  ORVIK_TRY(file_system::try_create_or_err(runtime_dir));
  if (exists_or_warn(target, asset_dir)) {
    log::trace(target, "removing previous assets");
    ORVIK_TRY(file_system::backup_or_purge_dir(asset_dir, true));
  }
  return Ok();
}

std::string application_package(std::string_view name, std::string_view version) {
  std::string file(name);
  file += '_';
  file += version;
  file += kPackageSuffix;
  return file;
}

// Example with name "orvik-core": "orvik-core_1.2.tar.gz" is 21 long, more than 10+1+7=18, has '_'
// at index 10 and the suffix, so it matches; "orvik-core_.tar.gz" is exactly 18 long and is
// rejected.
bool is_application_package(std::string_view name, std::string_view file) {
  // A version is never empty.
  return file.size() > name.size() + 1 + kPackageSuffix.size() && file.starts_with(name) &&
         file[name.size()] == '_' && file.ends_with(kPackageSuffix);
}

// Members initialise in declaration order, so name is already set (the parameter was moved from)
// when the paths use this->name.
Application::Application(const std::filesystem::path& root, const char* target, std::string name,
                         SupportedOsType os)
    : target(target),
      name(std::move(name)),
      asset_dir(root / ("./assets/" + this->name)),
      runtime_dir(root / ("./runtime/" + this->name)),
      os(os) {}

Status Application::fetch(const std::string& version) const {
  return package_manager::download_package(package(version), name, os);
}

Status install_application(const Application& app, const std::string& version, Fetch fetch,
                           std::string_view dependency, const std::function<Status()>& prepare_dependency) {
  ORVIK_TRY(package_manager::validate_version(version));
  // With Always the package is fetched before the asset check, even when the assets are kept as
  // they are.
  if (fetch == Fetch::Always) ORVIK_TRY(app.fetch(version));
  if (!text::exists_quiet(app.asset_dir)) {
    if (fetch == Fetch::WhenAssetsMissing) ORVIK_TRY(app.fetch(version));
    // Existing assets are never replaced here, whatever version is asked for.
    ORVIK_TRY(package_manager::extract_package(app.package(version), app.asset_dir));
  }
  ORVIK_TRY(file_system::try_create_or_err(app.runtime_dir));
  // prepare_dependency runs only after every earlier step succeeded, and its Status goes to
  // prepared_for rather than through ORVIK_TRY.
  return dependency::prepared_for(app.target, dependency, app.name, prepare_dependency());
}

Result<bool> before_reinstall(const Application& app, const std::string& version, bool force,
                              const std::function<bool()>& runs, const std::function<Status()>& fetch_dependency) {
  ORVIK_TRY(package_manager::validate_version(version));
  // runs is asked once, and the same answer is returned so the caller knows whether the reinstall
  // must stop it.
  const bool running = runs();
  if (running && !force) return reinit_running_error();
  ORVIK_TRY(check_journal(installation_of(app), force));
  ORVIK_TRY(app.fetch(version));
  ORVIK_TRY(fetch_dependency());
  return running;
}

Status uninstall_application(const Application& app, bool running, const std::function<Status()>& stop) {
  if (running) {
    log::trace(app.target, "server application is running. Shuting down previous instance ...");
    ORVIK_TRY(stop());
  }
  // A finished reinstall's journal still names the files it replaced: they go with the installation (an
  // unfinished one is undone first).
  ORVIK_TRY(finish_for_uninstall(installation_of(app)));
  return remove_installation(app.target, app.runtime_dir, app.asset_dir);
}

Status reinstall_tracked(const Application& app, const Reinstall& reinstall, ComponentState& state) {
  // The copy's begin wraps the caller's, so the state turns Uninitialized only after that begin
  // succeeded; the lambda holds reinstall and state by reference, which stays valid because
  // tracked lives only for this call.
  Reinstall tracked = reinstall;
  tracked.begin = [&]() -> Status {
    ORVIK_TRY(reinstall.begin());
    state = ComponentState::Uninitialized;
    return Ok();
  };
  Status st = reinstall_application(app, tracked);
  // On failure the state stays as begin left it: Uninitialized if the change had begun.
  if (st.ok()) state = ComponentState::Initialized;
  return st;
}

}  // namespace orvik::component
