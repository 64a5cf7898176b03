// Process groups: the group of a process, whether a group still has members, and signals to all of them.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/procfs.h"

namespace orvik::platform::process {

namespace {

// A group that names one program's processes: never 0 (ours), 1 (init's) or the group we lead ourselves.
std::optional<pid_t> single_group(std::int64_t group) {
  auto g = valid_pid(group);
  if (!g || *g == 1 || *g == ::getpgrp()) return std::nullopt;
  return g;
}

}  // namespace

Result<pid_t> process_group(std::int64_t pid) {
  auto p = valid_pid(pid);
  if (!p) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  pid_t g = ::getpgid(*p);
  if (g < 0) return IoError::from_errno(errno, "process group of " + std::to_string(pid));
  return g;
}

std::vector<pid_t> group_members(std::int64_t group) {
  auto g = single_group(group);
  if (!g) return {};
  // A zombie has ended; it only waits for its parent.
  return detail::pids_where([&](const detail::ProcStat& st) { return st.pgrp == *g && st.state != 'Z'; });
}

Status signal_group(std::int64_t group, int sig) {
  auto g = single_group(group);
  if (!g) return IoError(IoErrorKind::InvalidInput, "refusing to signal process group " + std::to_string(group));
  // Member by member, each still in the group as its signal goes out: never by the group's id alone.
  for (pid_t p : group_members(*g)) {
    Status sent = signal_verified(p, sig, [&](pid_t q) {
      auto st = detail::read_proc_stat(q);
      return st && st->pgrp == *g;
    });
    if (!sent.ok() && sent.error().kind != IoErrorKind::NotFound && sent.error().kind != IoErrorKind::PermissionDenied)
      return IoError(sent.error().kind, "signal group " + std::to_string(group) + ": " + sent.error().text(),
                     sent.error().os_code);
  }
  return Ok();
}

}  // namespace orvik::platform::process
