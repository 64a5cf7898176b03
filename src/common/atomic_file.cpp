#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvik {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// A complete, flushed copy of `content` in a temporary sibling of `path`, removed unless released.
class StagedFile {
 public:
  StagedFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    name_ = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
    int fd = ::mkstemp(name_.data());
    if (fd < 0) {
      err_ = errno;
      name_.clear();
      return;
    }
    if (::fchmod(fd, mode) != 0) err_ = errno;
    if (err_ == 0) err_ = write_all(fd, content);
    if (err_ == 0 && ::fsync(fd) != 0) err_ = errno;
    if (::close(fd) != 0 && err_ == 0) err_ = errno;
  }
  ~StagedFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int error() const { return err_; }  // 0 when the copy is complete
  const char* name() const { return name_.c_str(); }
  void released() { name_.clear(); }

 private:
  std::string name_;
  int err_ = 0;
};

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  StagedFile staged(path, content, mode);
  if (staged.error() != 0) return IoError::from_errno(staged.error());
  if (::rename(staged.name(), path.c_str()) != 0) return IoError::from_errno(errno);
  staged.released();
  return Ok();
}

Status write_file_exclusive(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  StagedFile staged(path, content, mode);
  if (staged.error() != 0) return IoError::from_errno(staged.error());
  if (::link(staged.name(), path.c_str()) != 0) return IoError::from_errno(errno);
  return Ok();  // the staged name goes; the file stays under `path`
}

int read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  std::string content;
  const int err = read_all(fd, content);
  ::close(fd);
  if (err != 0) return IoError::from_errno(err);
  return content;
}

}  // namespace orvik
