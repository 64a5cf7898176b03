/*
 * Replaces installed files without writing into them. copy_to_new builds a complete, flushed copy
 * under a fresh name, and replace_file renames that copy over the target through rename_and_flush.
 * Links are copied as links; other file types are refused. temporary_sibling and
 * is_replacement_sibling share the ".<name>.new-<pid>-<n>" pattern, so leftovers of a killed run
 * can be recognized.
 */
#include "selfupdate/replace_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "selfupdate/error_form.h"

namespace orvik::selfupdate {
namespace fs = std::filesystem;

namespace {

IoError errno_error(const std::string& what, const fs::path& path) {
  // Reads errno, so it must be called before anything else can change it.
  return IoError::from_errno(errno, what + " " + quoted_form(path));
}

// A name no other writer picks: the process id and a counter.
fs::path temporary_sibling(const fs::path& target) {
  // Static and atomic: each call in one process gets a distinct number, even across threads, and
  // concurrent processes differ by pid.
  static std::atomic<unsigned> counter{0};
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  std::string name = ".";
  name.append(target.filename().string()).append(".new-").append(std::to_string(::getpid()));
  name.append("-").append(std::to_string(counter++));
  return target.parent_path() / name;
}

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

Status copy_contents(int from, int to, off_t size) {
  off_t done = 0;
  while (done < size) {
    // A null offset makes sendfile advance the source descriptor's own position, so each pass
    // continues where the last one stopped.
    ssize_t n = ::sendfile(to, from, nullptr, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_errno(errno);
    if (n == 0) break;  // the source shrank meanwhile
    done += n;
  }
  return Ok();
}

}  // namespace

Status copy_to_new(const fs::path& source, const fs::path& copy) {
  struct stat st {};
  // lstat, so a link is copied as a link rather than followed.
  if (::lstat(source.c_str(), &st) != 0) return errno_error("cannot read", source);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link_target = fs::read_symlink(source, ec);
    if (ec) return IoError::from_error_code(ec);
    if (::symlink(link_target.c_str(), copy.c_str()) != 0) return errno_error("cannot create", copy);
    return Ok();
  }
  if (!S_ISREG(st.st_mode))
    return IoError(IoErrorKind::InvalidData, quoted_form(source) + " is neither a file nor a link");
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return errno_error("cannot open", source);
  // O_EXCL refuses any existing entry, file or link, so nothing already at copy is overwritten;
  // the mode stays 0600 until the source's bits are applied.
  UniqueFd to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return errno_error("cannot create", copy);
  Status written = copy_contents(from.get(), to.get(), st.st_size);
  // Mask 01777 keeps the permission and sticky bits and drops setuid (04000) and setgid (02000).
  if (written.ok() && ::fchmod(to.get(), st.st_mode & 01777) != 0) written = IoError::from_errno(errno);
  if (written.ok() && ::fsync(to.get()) != 0) written = IoError::from_errno(errno);
  if (written.ok()) return Ok();
  ::unlink(copy.c_str());
  return about_file(written.error(), "cannot write", copy);
}

Status replace_file(const fs::path& source, const fs::path& target) {
  const fs::path temporary = temporary_sibling(target);
  ORVIK_TRY(copy_to_new(source, temporary));
  if (Status renamed = rename_and_flush(temporary, target); !renamed.ok()) {
    // errno_error reads errno, so the rename's system code is put back there first.
    errno = renamed.error().os_code;
    IoError failed = errno_error("cannot replace", target);
    ::unlink(temporary.c_str());
    return failed;
  }
  return Ok();
}

bool is_replacement_sibling(std::string_view name, const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".new-";
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  // Example for target "orvik_cli": ".orvik_cli.new-312-0" matches, but ".orvik_cli.new-312" does
  // not.
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

}  // namespace orvik::selfupdate
