// nginx, which serves the web application, and the runtime tree it runs in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "dependency/dependency_state.h"
#include "utils/os_release.h"

namespace orvik::dependency {

class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& root, SupportedOsType os = SupportedOsType::Windows);

  // Fetch and unpack when missing, probe once, and lay out the runtime tree (conf/, temp/, logs/,
  // conf/nginx.conf). A dependency prepared before still lays the tree out when conf/nginx.conf is missing
  // there (a reinitialisation renews the runtime directory).
  Status prepare(const std::filesystem::path& runtime);
  // Only the download prepare() will unpack (dependency/packaged_program.h).
  Status fetch();
  Status windows_prepare(const std::filesystem::path& runtime);
  Status linux_prepare(const std::filesystem::path& runtime);
  Result<std::filesystem::path> get_executable_path();

  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }
  DependencyState state() const { return state_; }

 private:
  Status lay_out_runtime(const std::filesystem::path& runtime);

  std::filesystem::path base_;
  std::filesystem::path path_;
  std::string name_ = "nginx-1.27.0_orvik.tar.gz";
  DependencyState state_ = DependencyState::NotPrepared;
  SupportedOsType os_;
};

// A path as it goes between double quotes in nginx configuration: backslashes escaped. Text that nginx
// would read differently (a double quote, "$" which starts a variable, control characters, invalid UTF-8)
// is refused with InvalidInput.
Result<std::string> nginx_quoted_path(std::string_view text);

// The Windows form of a path inside configuration: every backslash turned into a forward slash.
std::string forward_slashes(std::string text);

}  // namespace orvik::dependency
