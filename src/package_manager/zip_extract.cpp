/*
 * Forwards ZIP extraction to the shared unpacker, with the format fixed to Zip.
 */
#include "package_manager/zip_extract.h"

#include "package_manager/unpack.h"

namespace orvik::package_manager {

Status extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  return archive::unpack(archive, dest, archive::Format::Zip);
}

}  // namespace orvik::package_manager
