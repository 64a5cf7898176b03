// Descriptors the platform layer opens, each held by a UniqueFd (common/unique_fd.h). They are close-on-exec
// and numbered 3 or above, so that a dup2 onto the standard streams in a child never clobbers one of its sources.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace orvik::platform {

// The owning type lives in common/ so that every layer holds descriptors the same way.
using orvik::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// open(2) with close-on-exec, the descriptor moved to 3 or above. The error reads "<context>: <strerror>".
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, const std::string& context, mode_t mode = 0);
// A pipe with both ends close-on-exec and at 3 or above. The error reads "<context>: <strerror>".
Result<Pipe> open_pipe(const std::string& context = "cannot create pipe");

struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
};

// A connected pair of local sockets of `type` (SOCK_STREAM, SOCK_SEQPACKET), both ends close-on-exec and at 3
// or above. The error reads "<context>: <strerror>".
Result<SocketPair> open_socket_pair(int type, const std::string& context);
// A descriptor opened elsewhere (a system call of its own), moved to 3 or above when it lies below. The error
// reads "<context>: <strerror>".
Result<UniqueFd> kept_high(UniqueFd fd, const std::string& context);

// Exactly `len` bytes, retried after signals and short reads. False at end of file or on an error (errno
// tells which; 0 at end of file). System calls only: safe between fork and exec.
bool read_exact(int fd, void* data, std::size_t len);

// The bytes of a plain value as it goes through a pipe between our processes (for common's write_all).
template <typename T>
std::string_view bytes_of(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

}  // namespace orvik::platform
