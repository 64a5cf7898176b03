// The service's standard output and error, shared line by line by every writer in the process: the logger
// and the relay of its children's output.
#pragma once

#include <limits.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvik::log::console {

// A write of at most this many bytes reaches a pipe as one piece: no other writer's bytes come into it.
inline constexpr std::size_t kWholeWrite = PIPE_BUF;

// Writes the lines to `fd` (standard output or error, or a copy of either) in order, each with a write of its
// own under the one lock every writer of these streams in this process takes, taken for each line: no other
// writer's bytes come into a line, and another writer's line may come between two of them. The lock is
// served in the order it was asked, so a writer waits for at most one line of each writer ahead of it,
// however many lines those have to write (a line to a pipe that is read slowly waits for its reader). A line
// of at most kWholeWrite bytes also stays whole beside other processes writing to the same pipe. A reader
// gone never raises SIGPIPE here. 0, or the errno of the failed write (nothing after it is written).
int write_lines(int fd, std::span<const std::string> lines);

// All of `data` to `fd`, without a lock: a reader gone is EPIPE, never a SIGPIPE that ends the process.
// 0 or the errno of the failed write.
int write_without_sigpipe(int fd, std::string_view data);

}  // namespace orvik::log::console
