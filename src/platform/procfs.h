// What /proc says about processes, as the platform layer's modules share it (not part of its interface).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvik::platform::detail {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned flags = 0;            // the kernel's PF_* flags of the process
  std::uint64_t start_time = 0;  // clock ticks since boot: tells a reused pid apart
};
// /proc/<pid>/stat; nullopt when the process does not exist (or pid <= 0).
std::optional<ProcStat> read_proc_stat(pid_t pid);
// Running (not a zombie) and, when given, started at `start_time`.
bool alive(pid_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

// Each entry name of a directory but "." and ".."; nothing when it cannot be opened.
void for_each_entry(const std::string& dir, const std::function<void(const char* name)>& f);
// Each pid that has a directory in /proc.
void for_each_pid(const std::function<void(pid_t)>& f);
// The pids whose /proc/<pid>/stat satisfies `pred`, in pid order.
std::vector<pid_t> pids_where(const std::function<bool(const ProcStat&)>& pred);
// The direct children of a process (zombies included), in pid order, from the lists the kernel keeps for
// each of its threads: a few small reads instead of one per process on the machine. Nothing when the kernel
// keeps no such lists; empty when the process does not exist.
std::optional<std::vector<pid_t>> listed_children(pid_t pid);

}  // namespace orvik::platform::detail
