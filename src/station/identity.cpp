#include "station/identity.h"

namespace orvik::station {

Result<StationIdentity> load_or_create_identity(const std::filesystem::path&) {
  return IoError(IoErrorKind::Unsupported, "station identity not available yet");
}
Status write_identity(const std::filesystem::path&, const StationIdentity&) {
  return IoError(IoErrorKind::Unsupported, "station identity not available yet");
}
Result<StationIdentity> rename_identity(const std::filesystem::path&, std::string_view) {
  return IoError(IoErrorKind::Unsupported, "station identity not available yet");
}
std::string new_uuid_v4() { return {}; }

}  // namespace orvik::station
