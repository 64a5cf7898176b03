// A downloaded file against its companion checksum file (same name with ".checksum" appended): the
// companion's whole text, trimmed and upper-cased, must equal the file's SHA-256 in upper-case hex. Shared by
// the client's downloads and the updater's check of the bundle it is handed.
#pragma once

#include <filesystem>
#include <string>

#include "common/io_error.h"

namespace orvik::selfupdate {

std::filesystem::path checksum_path(const std::filesystem::path& file);

// The digest a checksum file names; not UTF-8 or blank is InvalidData; a read error (a file larger than
// package_manager::kChecksumFileMaxBytes among them) names the file.
Result<std::string> listed_digest(const std::filesystem::path& checksum_file);

// InvalidData "SHA-256 mismatch for <file>: checksum file <checksum_file> expected <e>, computed <c>" unless
// the two digests are equal.
Status compare_digests(const std::filesystem::path& file, const std::filesystem::path& checksum_file,
                       const std::string& expected, const std::string& computed);

// The file's SHA-256 against the digest its checksum file names; read errors name their file.
Status verify_sha256_hex_file(const std::filesystem::path& file, const std::filesystem::path& checksum_file);

}  // namespace orvik::selfupdate
