/*
 * Resolves the addresses of the remote services. An environment variable set to non-empty text
 * overrides a compiled default. The address is checked by validate_remote_url before it is
 * returned.
 */
#include "package_manager/remote_settings.h"

#include <cstdlib>

#include "net/http_client.h"
#include "orvik_settings.h"

namespace orvik::settings {

Status validate_remote_url(std::string_view url, std::string_view what, bool trailing_slash) {
  ORVIK_TRY(net::check_address(url, what));
  // The repository base needs the final slash because windows_address and linux_address append
  // "windows/" or "linux/" to it directly.
  if (trailing_slash && url.back() != '/') {
    return IoError(IoErrorKind::InvalidInput, std::string(what) + ": the address must end in \"/\"");
  }
  return Ok();
}

Result<std::string> remote_url(const char* env_name, std::string_view compiled_default, bool trailing_slash) {
  const char* env = std::getenv(env_name);
  // An empty variable counts as unset, so ORVIK_REPOSITORY_URL= falls back to the compiled
  // default.
  std::string url = (env != nullptr && *env != '\0') ? std::string(env) : std::string(compiled_default);
  ORVIK_TRY(validate_remote_url(url, env_name, trailing_slash));
  return url;
}

Result<std::string> repository_url() {
  return remote_url("ORVIK_REPOSITORY_URL", kRepositoryUrl, true);
}

Result<std::string> update_service_url() {
  return remote_url("ORVIK_UPDATE_SERVICE_URL", kUpdateServiceUrl, false);
}

}  // namespace orvik::settings
