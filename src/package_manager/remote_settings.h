// Addresses of the remote services: a compiled default that an environment variable overrides.
// Plain http is accepted only for loopback hosts; everything else must be https.
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::settings {

// True for "localhost", 127.0.0.0/8 and "[::1]" (host as it appears in an address, brackets included).
bool is_loopback_host(std::string_view host);

// The host part of an absolute http(s) address ("" when there is none).
std::string url_host(std::string_view url);

// Checks an address against the scheme rule; with `trailing_slash` it must also end in "/".
// `what` names the setting in the error text.
Status validate_remote_url(std::string_view url, std::string_view what, bool trailing_slash);

// The value of environment variable `env_name` when set and non-empty, else `compiled_default`; validated.
Result<std::string> remote_url(const char* env_name, std::string_view compiled_default, bool trailing_slash);

// Package repository base address (ORVIK_REPOSITORY_URL), ends in "/".
Result<std::string> repository_url();

}  // namespace orvik::settings
