// The station identity: a fixed uuid and a display name kept in runtime/station_identity.toml.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::station {

inline constexpr const char* kIdentityTarget = "orvik_bus::station::identity";
inline constexpr const char* kIdentityFileName = "station_identity.toml";
// Longest station name a rename accepts (bytes, after trimming).
inline constexpr std::size_t kMaxStationNameLength = 128;

struct StationIdentity {
  std::string uuid;
  std::string name;
  bool operator==(const StationIdentity&) const = default;
};

// Reads <dir>/station_identity.toml, creating the directory and a fresh identity when the file is missing.
Result<StationIdentity> load_or_create_identity(const std::filesystem::path& dir);

// Writes the identity to `file` (uuid line, then name) through a temporary file and rename.
Status write_identity(const std::filesystem::path& file, const StationIdentity& identity);

// Sets the station name (trimmed; non-blank, bounded, no control characters) and returns the new identity.
Result<StationIdentity> rename_identity(const std::filesystem::path& dir, std::string_view new_name);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace orvik::station
