// The Node.js runtime that runs the core application.
#pragma once

#include <filesystem>
#include <string>

#include "common/io_error.h"
#include "dependency/dependency_state.h"
#include "utils/os_release.h"

namespace orvik::dependency {

class NodeJS {
 public:
  explicit NodeJS(const std::filesystem::path& root, SupportedOsType os = SupportedOsType::Windows);

  Status prepare();          // fetch and unpack when the asset directory is missing, then probe once
  Status fetch();            // only the download prepare() will unpack (dependency/packaged_program.h)
  Status windows_prepare();  // probe of the top-level node executable
  Status linux_prepare();    // probe of bin/node
  Result<std::filesystem::path> get_executable_path();

  const std::filesystem::path& path() const { return path_; }
  const std::string& package() const { return package_; }
  DependencyState state() const { return state_; }

 private:
  std::filesystem::path path_;
  std::string package_ = "node-v18.20.4-win-x64.tar.gz";
  DependencyState state_ = DependencyState::NotPrepared;
  SupportedOsType os_;
};

}  // namespace orvik::dependency
