/*
 * Checks a file against its companion checksum file in three steps. listed_digest reads and
 * validates the companion's digest, package_manager::sha256_file hashes the file, and
 * compare_digests turns any difference into InvalidData naming both files. verify_sha256_hex_file
 * runs them in that order, so a bad checksum file is reported before the file itself is read.
 */
#include "selfupdate/checksum_file.h"

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "package_manager/http_download.h"
#include "package_manager/package_manager.h"
#include "selfupdate/error_form.h"

namespace orvik::selfupdate {
namespace fs = std::filesystem;

// Appends to the whole native name rather than replacing an extension: "a.tar.gz" gives
// "a.tar.gz.checksum".
fs::path checksum_path(const fs::path& file) { return fs::path(file.native() + ".checksum"); }

Result<std::string> listed_digest(const fs::path& checksum_file) {
  auto bytes = package_manager::read_checksum_file(checksum_file);
  if (!bytes.ok()) return about_file(bytes.error(), "cannot read", checksum_file);
  if (!is_valid_utf8(*bytes)) return IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  std::string expected = package_manager::checksum_text_digest(*bytes);
  // An empty digest is refused here, before any hashing is done.
  if (expected.empty()) return IoError(IoErrorKind::InvalidData, "empty checksum file " + quoted_form(checksum_file));
  return expected;
}

Status compare_digests(const fs::path& file, const fs::path& checksum_file, const std::string& expected,
                       const std::string& computed) {
  // Plain string equality: both digests must already be in the same case and form.
  if (expected == computed) return Ok();
  return IoError(IoErrorKind::InvalidData, "SHA-256 mismatch for " + quoted_form(file) + ": checksum file " +
                                               quoted_form(checksum_file) + " expected " + expected + ", computed " +
                                               computed);
}

Status verify_sha256_hex_file(const fs::path& file, const fs::path& checksum_file) {
  auto expected = listed_digest(checksum_file);
  if (!expected.ok()) return expected.error();
  auto computed = package_manager::sha256_file(file);
  if (!computed.ok()) return about_file(computed.error(), "cannot read", file);
  return compare_digests(file, checksum_file, *expected, *computed);
}

}  // namespace orvik::selfupdate
