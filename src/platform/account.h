// The account the components run as. PostgreSQL refuses root and none of the servers needs it: when this
// program runs as root, every component's programs run as the unprivileged service account (a build
// setting), which is given ownership of exactly what the component writes (utils/confined.h does that, on
// opened descriptors). Run by anyone else, the components run as that same user and nothing changes owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/io_error.h"

namespace orvik::platform::account {

// The service account when we are root; empty otherwise (run as ourselves).
std::string component_account();

// The account of the service's database exchanges (a uid of its own, which the service account cannot
// attach to) when we are root; empty otherwise.
std::string exchange_account();

struct Ids {
  uid_t uid;
  gid_t gid;
};
// The service account's ids when we are root; none otherwise. NotFound "service account \"orvik\" does not
// exist" when the account is missing.
Result<std::optional<Ids>> component_ids();

// The user id the components run as: the service account's when we are root (uid_t(-1), which no process
// has, when that account does not exist), else our own.
uid_t component_uid();

}  // namespace orvik::platform::account
