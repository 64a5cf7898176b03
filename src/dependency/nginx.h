// nginx, which serves the web application, and the runtime tree it runs in.
#pragma once

#include <filesystem>
#include <string>

#include "common/io_error.h"
#include "dependency/dependency_state.h"
#include "utils/os_release.h"

namespace orvik::dependency {

class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& root, SupportedOsType os = SupportedOsType::Windows);

  // Fetch and unpack when missing, probe, and lay out the runtime tree (conf/, temp/, logs/, conf/nginx.conf).
  Status prepare(const std::filesystem::path& runtime);
  Status windows_prepare(const std::filesystem::path& runtime);
  Status linux_prepare(const std::filesystem::path& runtime);
  Result<std::filesystem::path> get_executable_path();

  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }
  DependencyState state() const { return state_; }

 private:
  std::filesystem::path base_;
  std::filesystem::path path_;
  std::string name_ = "nginx-1.27.0_orvik.tar.gz";
  DependencyState state_ = DependencyState::NotPrepared;
  SupportedOsType os_;
};

}  // namespace orvik::dependency
