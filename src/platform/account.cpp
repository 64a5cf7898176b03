#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/path_text.h"
#include "orvik_settings.h"

namespace orvik::platform::account {

std::string component_account() { return ::geteuid() == 0 ? std::string(settings::kServiceAccount) : std::string(); }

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

}  // namespace orvik::platform::account
