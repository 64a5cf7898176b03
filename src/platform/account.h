// The account the components run as. PostgreSQL refuses root and none of the servers needs it: when this
// program runs as root, every component's programs run as the unprivileged service account (a build
// setting), which is given ownership of exactly what the component writes. Run by anyone else, the
// components run as that same user and nothing changes owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/io_error.h"

namespace orvik::platform::account {

// The service account when we are root; empty otherwise (run as ourselves).
std::string component_account();

// The user id the components run as: the service account's when we are root (uid_t(-1), which no process
// has, when that account does not exist), else our own.
uid_t component_uid();

// Which parts of a directory change owner.
enum class Reach { Itself, Tree };

// Gives `path` (and, with Reach::Tree, everything below it; links themselves, never their targets) to the
// component account, then applies `mode` to `path` itself when it is not 0. Nothing happens when we are not
// root. NotFound "service account \"orvik\" does not exist" when the account is missing.
Status give_to_component_account(const std::filesystem::path& path, Reach reach = Reach::Itself, mode_t mode = 0);

}  // namespace orvik::platform::account
