/*
 * Chooses the account the components and the database exchanges run as, from nothing but whether
 * the effective user id is 0, and answers questions about that account. component_ids and
 * component_uid look the service account up in the password database, and component_uid keeps the
 * uid in a process-wide atomic after the first successful lookup. components_can_reach and
 * account_missing go through detail::lookup_account, and each turns its NotFound answer into Ok or
 * true.
 */
#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "common/path_text.h"
#include "orvik_settings.h"
#include "platform/child_start.h"

namespace orvik::platform::account {

std::string component_account() { return ::geteuid() == 0 ? std::string(settings::kServiceAccount) : std::string(); }

std::string exchange_account() { return ::geteuid() == 0 ? std::string(settings::kExchangeAccount) : std::string(); }

Result<std::optional<Ids>> component_ids() {
  const std::string name = component_account();
  if (name.empty()) return std::optional<Ids>();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return IoError(IoErrorKind::NotFound, "service account " + quoted_text(name) + " does not exist");
  return std::optional<Ids>(Ids{pw.pw_uid, pw.pw_gid});
}

uid_t component_uid() {
  if (::geteuid() != 0) return ::geteuid();
  // The account is a build setting: once found, its id stays.
  static std::atomic<uid_t> found_uid{static_cast<uid_t>(-1)};
  // uid_t(-1) also means "not yet found", and a failed lookup leaves it in place, so the next call
  // looks again.
  if (uid_t u = found_uid.load(); u != static_cast<uid_t>(-1)) return u;
  auto ids = component_ids();
  if (!ids.ok() || !*ids) return static_cast<uid_t>(-1);
  found_uid.store((*ids)->uid);
  return (*ids)->uid;
}

Status components_can_reach(const std::filesystem::path& dir, std::string_view what) {
  const std::string name = component_account();
  if (name.empty()) return Ok();
  auto account = detail::lookup_account(name);
  // A missing account is not this check's concern, so it gives Ok; any other lookup error is
  // passed on unchanged.
  if (!account.ok() && account.error().kind == IoErrorKind::NotFound) return Ok();
  if (!account.ok()) return account.error();
  return detail::account_can_reach(*account, dir, what);
}

bool account_missing(const std::string& name) {
  auto account = detail::lookup_account(name);
  return !account.ok() && account.error().kind == IoErrorKind::NotFound;
}

}  // namespace orvik::platform::account
