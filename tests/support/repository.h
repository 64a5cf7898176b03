// The private package repository of a test: the repository server over a package directory, the package
// manager pointed at it, and checksum files for packages a test makes itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fixtures/repo_server.h"
#include "support/env.h"

namespace orvik::testing {

// The packages built from Debian's programs for this build tree (<dir>/windows/<component>/<file>).
std::filesystem::path built_packages();

// While it lives: a RepoServer on 127.0.0.1 over `packages`, ORVIK_REPOSITORY_URL naming it (the earlier
// value comes back afterwards), and <download_root>/tmp (created) as the package manager's download
// location. ok() tells whether all of that took place.
class PackageRepository {
 public:
  explicit PackageRepository(const std::filesystem::path& download_root,
                             const std::filesystem::path& packages = built_packages());
  ~PackageRepository();
  PackageRepository(const PackageRepository&) = delete;
  PackageRepository& operator=(const PackageRepository&) = delete;

  bool ok() const { return ok_; }
  RepoServer& server() { return *server_; }
  std::string base_url() const { return server_->base_url(); }

 private:
  std::unique_ptr<RepoServer> server_;
  std::optional<ScopedEnv> url_;
  bool ok_ = false;
};

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view data);
// Writes <file>.checksum (the digest and a line feed) beside a package file already in place.
void add_checksum(const std::filesystem::path& file);

}  // namespace orvik::testing
