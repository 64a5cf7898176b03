// The account the components run as. PostgreSQL refuses root and none of the servers needs it: when this
// program runs as root, every component's programs run as the unprivileged service account (a build
// setting), which is given ownership of exactly what the component writes (utils/confined.h does that, on
// opened descriptors). Run by anyone else, the components run as that same user and nothing changes owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the account the components run as can enter every directory from "/" down to `dir` (absolute),
// as the kernel judges it for that account: PermissionDenied "the account "orvik" cannot enter "<dir>" (owner
// <name>, mode <octal>) on the way to <what> "<dir>": ..." naming the first directory that bars it and what to
// do. Ok when we are not root (the components run as ourselves) or the account does not exist (the requests
// that need it say so); parts of the path that do not exist yet are not judged.
Status components_can_reach(const std::filesystem::path& dir, std::string_view what);

// Whether the account database says there is no such account (a lookup that fails otherwise is no answer).
bool account_missing(const std::string& name);

}  // namespace orvik::platform::account
