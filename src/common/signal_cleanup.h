// Files that a program removes when SIGTERM, SIGINT or SIGHUP ends it (the partial files of a download cut
// short): a fixed table of paths that RemovalGuards fill and empty, and a handler that unlinks every path in
// it and then ends the program as the signal would have (unlink, sigaction and raise alone: async-signal-
// safe). Until remove_on_fatal_signals is called nothing reads the table: a program without the handler keeps
// its usual ending.
#pragma once

#include <cstddef>
#include <filesystem>

namespace orvik::signal_cleanup {

// How many paths the table holds at once; a guard that finds no free place removes nothing.
inline constexpr std::size_t kSlots = 16;

// Installs the handler for SIGTERM, SIGINT and SIGHUP (once; later calls do nothing), leaving alone a signal
// the program was started with ignored (nohup). The calling thread is the one that fills the table: a signal
// that another thread takes is passed on to it, so the handler never reads a place while it is filled, and
// a forked child that takes one ends without touching its parent's files.
void remove_on_fatal_signals();

// While it is held, the path is removed if one of those signals ends the program. Moving hands the place on.
class RemovalGuard {
 public:
  RemovalGuard() = default;
  explicit RemovalGuard(const std::filesystem::path& path);
  ~RemovalGuard() { release(); }
  RemovalGuard(RemovalGuard&& other) noexcept;
  RemovalGuard& operator=(RemovalGuard&& other) noexcept;
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;

  // The path stays whatever ends the program.
  void release() noexcept;

 private:
  int slot_ = -1;
};

}  // namespace orvik::signal_cleanup
