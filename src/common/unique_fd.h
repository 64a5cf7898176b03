// The one owning type for file descriptors: whoever opens a descriptor holds it in a UniqueFd, so it is
// closed exactly once on every path out of a function.
#pragma once

#include <utility>

namespace orvik {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; this handle is empty afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`. Only close(2): safe between fork and exec.
  void reset(int fd = -1) noexcept;
  // Closes the held descriptor now, for a caller that must know the data reached the file: 0 or close(2)'s
  // errno (EBADF when empty). The handle is empty afterwards either way.
  int close_checked() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace orvik
