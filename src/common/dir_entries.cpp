#include "common/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace orvik {

Result<std::vector<std::string>> dir_entries(int dir) {
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return IoError::from_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy.get()), ::closedir);
  if (!stream) return IoError::from_errno(errno);
  copy.release();  // the stream closes it now
  // A duplicate shares the offset of `dir`: start from the beginning whatever was read through it before.
  ::rewinddir(stream.get());
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(stream.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) return IoError::from_errno(errno);
  return names;
}

}  // namespace orvik
