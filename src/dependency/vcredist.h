// The VC runtime libraries that PostgreSQL's and the broker's programs are shipped with.
#pragma once

#include <filesystem>
#include <string>

#include "common/io_error.h"
#include "utils/os_release.h"

namespace orvik::dependency {

class VcRedist {
 public:
  explicit VcRedist(const std::filesystem::path& root, SupportedOsType os = SupportedOsType::Windows);

  // Makes sure the libraries are unpacked in the asset directory (downloads when "vcruntime140.dll" is missing).
  Status prepare();
  // Only the download prepare() will unpack, when the libraries are missing: a change that will need them
  // calls this before it stops or moves anything.
  Status fetch();
  // Copies every top-level ".dll" of the asset directory next to a program.
  Status install_into(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }
  const std::string& package() const { return package_; }

 private:
  std::filesystem::path path_;
  std::string package_ = "vc-redist-x64.zip";
  SupportedOsType os_;
};

}  // namespace orvik::dependency
