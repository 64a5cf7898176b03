/*
 * Implements the platform layer's shared state-file helpers: an exclusive flock on the platform
 * directory's .lock file, JSON reading that tells a missing file apart from an unreadable or
 * corrupt one, atomic JSON writing, and a UTC timestamp. The lock serialises read-modify-write of
 * the state files and is held until the DirLock is destroyed.
 */
#include "platform/state_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/path_text.h"
#include "platform/platform_dir.h"
#include "platform/probe.h"

namespace orvik::platform::detail {

Result<DirLock> DirLock::acquire() {
  auto dir = ensure_platform_dir();
  if (!dir.ok()) return dir.error();
  std::filesystem::path p = *dir / ".lock";
  auto fd = open_fd(p, O_RDWR | O_CREAT, "cannot open lock " + quoted_form(p), 0644);
  if (!fd.ok()) return fd.error();
  // Blocks until any other holder releases the lock; a signal interrupting the wait retries rather
  // than failing the acquisition.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return IoError::from_errno(errno, "cannot lock " + quoted_form(p));
  }
  return DirLock(std::move(*fd));
}

Result<nlohmann::json> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved first because the exists() check below may overwrite it.
    int err = errno;
    std::error_code ec;
    // NotFound is reported only when exists() cleanly says the file is absent; any other open
    // failure keeps the open's errno, or EIO when errno was 0.
    if (!std::filesystem::exists(path, ec) && !ec)
      return IoError(IoErrorKind::NotFound, quoted_form(path) + " does not exist", ENOENT);
    IoError e = IoError::from_errno(err ? err : EIO, "cannot read " + quoted_form(path));
    note_probe_failure(e);
    return e;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return IoError::from_errno(EIO, "cannot read " + quoted_form(path));
  std::string text = ss.str();
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The byte offset only: the file may hold values that must not reach a log.
    return IoError(IoErrorKind::InvalidData,
                   quoted_form(path) + " is corrupted: not valid JSON at byte " + std::to_string(e.byte));
  }
}

Status write_json(const std::filesystem::path& path, const nlohmann::json& value) {
  // The file is indented by 2 and ends with a newline.
  std::string text = json_text(value, 2) + "\n";
  Status st = write_file_atomic(path, text, 0644);
  if (!st.ok()) {
    IoError e = st.error();
    // Keeps the error's kind and code, only prefixing the message with the path.
    e.message = "cannot write " + quoted_form(path) + ": " + e.message;
    return e;
  }
  return Ok();
}

std::string now_utc_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace orvik::platform::detail
