// Addresses of the remote services: a compiled default that an environment variable overrides.
// They follow the HTTP client's address rule (net::check_address): plain http only for loopback hosts.
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::settings {

// Checks an address against the client's address rule; with `trailing_slash` it must also end in "/".
// `what` names the setting in the error text.
Status validate_remote_url(std::string_view url, std::string_view what, bool trailing_slash);

// The value of environment variable `env_name` when set and non-empty, else `compiled_default`; validated.
Result<std::string> remote_url(const char* env_name, std::string_view compiled_default, bool trailing_slash);

// Package repository base address (ORVIK_REPOSITORY_URL), ends in "/".
Result<std::string> repository_url();
// Update-version service address (ORVIK_UPDATE_SERVICE_URL), the service's /version.
Result<std::string> update_service_url();

}  // namespace orvik::settings
