/*
 * Serves a directory of built packages to the package manager over a local server and writes
 * SHA-256 checksum files beside packages. The constructor points downloads at download_root and
 * starts the server, and only when both succeed fills url_ and sets ok_; the destructor stops the
 * server before url_ is reset.
 */
#include "support/repository.h"

#include <openssl/evp.h>

#include <cstdio>

#include "package_manager/package_manager.h"
#include "support/files.h"

namespace orvik::testing {
namespace fs = std::filesystem;

fs::path built_packages() { return ORVIK_TEST_PACKAGES; }

PackageRepository::PackageRepository(const fs::path& download_root, const fs::path& packages)
    : server_(std::make_unique<RepoServer>(packages)) {
  std::error_code ec;
  fs::create_directories(download_root / "tmp", ec);
  if (!package_manager::set_download_location(download_root).ok() || !server_->start()) return;
  url_.emplace("ORVIK_REPOSITORY_URL", server_->base_url());
  ok_ = true;
}

PackageRepository::~PackageRepository() {
  server_->stop();
  url_.reset();
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  // Each digest byte becomes two lowercase hex digits, so SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

void add_checksum(const fs::path& file) { write_text(file.string() + ".checksum", sha256_hex(read_text(file)) + "\n"); }

}  // namespace orvik::testing
