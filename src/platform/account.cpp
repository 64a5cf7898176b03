#include "platform/account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "orvik_settings.h"

namespace orvik::platform::account {
namespace fs = std::filesystem;

std::string component_account() { return ::geteuid() == 0 ? std::string(settings::kServiceAccount) : std::string(); }

uid_t component_uid() {
  if (::geteuid() != 0) return ::geteuid();
  // The account is a build setting: once found, its id stays.
  static std::atomic<uid_t> found_uid{static_cast<uid_t>(-1)};
  if (uid_t u = found_uid.load(); u != static_cast<uid_t>(-1)) return u;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(settings::kServiceAccount, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return static_cast<uid_t>(-1);
  found_uid.store(pw.pw_uid);
  return pw.pw_uid;
}

Status give_to_component_account(const fs::path& path, Reach reach, mode_t mode) {
  const std::string name = component_account();
  if (name.empty()) return Ok();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return IoError(IoErrorKind::NotFound, "service account " + quoted_text(name) + " does not exist");
  auto own = [&](const fs::path& p) -> Status {
    if (::lchown(p.c_str(), pw.pw_uid, pw.pw_gid) != 0) return IoError::from_errno(errno, "chown " + quoted_form(p));
    return Ok();
  };
  ORVIK_TRY(own(path));
  if (reach == Reach::Tree) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) ORVIK_TRY(own(it->path()));
    if (ec) return IoError::from_errno(ec.value(), "walk " + quoted_form(path));
  }
  if (mode != 0 && ::chmod(path.c_str(), mode) != 0) return IoError::from_errno(errno, "chmod " + quoted_form(path));
  return Ok();
}

}  // namespace orvik::platform::account
