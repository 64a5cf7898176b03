// Whether a process runs, which program it is, and its descendants.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>
#include <time.h>

#include "logging/log.h"
#include "platform/fd.h"
#include "platform/pidfd.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/procfs.h"

namespace orvik::platform::process {

namespace {

// Log target for the trace line kill_process_tree writes per killed pid.
constexpr std::string_view kTarget = "orvik_bus::platform::process";

IoError invalid_pid(std::int64_t pid) {
  return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
}

}  // namespace

// The range check comes before the cast, so the narrowing is exact. -1 and 0 never reach a pid_t.
std::optional<pid_t> valid_pid(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_running(std::int64_t pid) {
  auto p = valid_pid(pid);
  return p && detail::alive(*p);
}

bool process_exiting(std::int64_t pid) {
  constexpr unsigned kExiting = 0x4;  // PF_EXITING: set as the end begins, before the memory goes
  auto p = valid_pid(pid);
  if (!p) return false;
  // The flag is read from /proc stat, and the process must still be alive too, so a zombie counts
  // as not exiting, as in process_running.
  auto st = detail::read_proc_stat(*p);
  return st && (st->flags & kExiting) != 0 && detail::alive(*p);
}

Result<std::uint64_t> process_start_time(std::int64_t pid) {
  auto p = valid_pid(pid);
  if (!p) return invalid_pid(pid);
  auto st = detail::read_proc_stat(*p);
  if (!st) return IoError(IoErrorKind::NotFound, "process " + std::to_string(pid) + " does not exist", ESRCH);
  return st->start_time;
}

// For example, with hz 100 and 12345 ticks, since_boot_ns is 123 s plus 45 × 10 ms = 123.45 s.
// boot_ns is the wall-clock reading at boot (now less time since boot), and the sum is the start
// on the wall clock.
Result<std::int64_t> process_start_unix(std::int64_t pid) {
  auto ticks = process_start_time(pid);
  if (!ticks.ok()) return ticks.error();
  // The start is counted on the boot clock; the wall clock's reading at boot is now less the time since.
  timespec wall{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return IoError::from_errno(errno);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return IoError(IoErrorKind::Other, "clock ticks per second unknown");
  const std::int64_t boot_ns = (static_cast<std::int64_t>(wall.tv_sec) - boot.tv_sec) * 1000000000 +
                               (static_cast<std::int64_t>(wall.tv_nsec) - boot.tv_nsec);
  const std::int64_t since_boot_ns = static_cast<std::int64_t>(*ticks / hz) * 1000000000 +
                                     static_cast<std::int64_t>(*ticks % hz) * (1000000000 / hz);
  const std::int64_t ns = boot_ns + since_boot_ns;
  // Rounds toward negative infinity: 1.5 s gives 1, −1.5 s gives −2. Plain division would truncate
  // negatives toward zero.
  return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

bool process_running_since(std::int64_t pid, std::uint64_t start_time) {
  auto p = valid_pid(pid);
  return p && detail::alive(*p, start_time);
}

bool wait_for_exit(std::int64_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const auto began = std::chrono::steady_clock::now();
  if (!process_running(pid)) return true;
  // A process that vanishes between the running check and reading its start time counts as ended.
  auto started = process_start_time(pid);
  if (!started.ok()) return true;
  for (;;) {
    if (!process_running_since(pid, *started)) return true;
    // The limit is checked after each liveness check, so a zero limit still makes one check.
    if (std::chrono::steady_clock::now() - began >= limit) return false;
    std::this_thread::sleep_for(pause);
  }
}

bool runs_as(std::int64_t pid, uid_t uid) {
  auto p = valid_pid(pid);
  if (!p) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(*p));
  // One read of up to 4095 bytes, NUL-terminated, is searched. "\nUid:" finds the line after a
  // newline, and line + 5 skips that marker to the four ids: real, effective, saved and
  // file-system.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    note_probe_failure(errno, std::string("cannot read ") + path);
    return false;
  }
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "\nUid:");
  if (!line) return false;
  unsigned long ids[4];
  if (std::sscanf(line + 5, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4) return false;
  return std::all_of(std::begin(ids), std::end(ids), [&](unsigned long id) { return id == uid; });
}

Result<std::filesystem::path> image_path(std::int64_t pid) {
  auto p = valid_pid(pid);
  if (!p) return invalid_pid(pid);
  std::string link = "/proc/" + std::to_string(*p) + "/exe";
  std::vector<char> buf(4096);
  for (;;) {
    // readlink does not terminate its result. A result that fills the whole buffer may be cut
    // short, so the buffer is doubled (4096, 8192, …) and the link is read again.
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      if (err == ENOENT || err == ESRCH)
        return IoError(IoErrorKind::NotFound, "process " + std::to_string(pid) + " has no image (not running)", err);
      return IoError::from_errno(err, "cannot read image of process " + std::to_string(pid));
    }
    if (static_cast<size_t>(n) < buf.size()) {
      std::string text(buf.data(), static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      // Only a text longer than the mark loses it, so a path that is nothing but " (deleted)" is
      // kept whole.
      if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        text.resize(text.size() - kDeleted.size());
      return std::filesystem::path(text);
    }
    buf.resize(buf.size() * 2);
  }
}

Status signal_verified(std::int64_t pid, int sig, const std::function<bool(pid_t)>& ours) {
  auto p = valid_pid(pid);
  if (!p) return invalid_pid(pid);
  auto fd = detail::open_pidfd(*p);
  if (!fd.ok()) return fd.error();
  // Checked after the pidfd is held: were the pid reused in between, the check is about another process
  // and the signal below, bound to the first one, fails.
  if (!ours(*p))
    return IoError(IoErrorKind::PermissionDenied, "process " + std::to_string(pid) + " is not ours to signal");
  // pidfd_signal returns the error number itself. ESRCH here means the process ended after `ours`
  // approved it.
  if (int err = detail::pidfd_signal(fd->get(), sig); err != 0) {
    if (err == ESRCH) return IoError(IoErrorKind::NotFound, "process " + std::to_string(pid) + " has ended", err);
    return IoError::from_errno(err, "cannot signal process " + std::to_string(pid));
  }
  return Ok();
}

std::vector<pid_t> children(std::int64_t pid) {
  auto p = valid_pid(pid);
  if (!p) return {};
  // The listed children are used when available. Otherwise every process is scanned for this
  // parent pid.
  if (auto listed = detail::listed_children(*p)) return std::move(*listed);
  return detail::pids_where([&](const detail::ProcStat& st) { return st.ppid == *p; });
}

std::vector<pid_t> kill_process_tree(std::int64_t root, std::chrono::milliseconds per_process) {
  std::vector<pid_t> killed;
  auto r = valid_pid(root);
  if (!r) return killed;
  // Breadth-first listing: the root, then its children, then theirs. The find skips pids already
  // listed. Root 10 with child 11, which has child 12, gives [10, 11, 12], reversed to [12, 11,
  // 10].
  std::vector<pid_t> list{*r};
  for (size_t i = 0; i < list.size(); ++i) {
    for (pid_t c : children(list[i]))
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  }
  std::reverse(list.begin(), list.end());
  for (pid_t p : list) {
    // A process already gone is skipped and left out of the result. The start time read here binds
    // the verification check, so a pid reused after this read is refused.
    auto st = detail::read_proc_stat(p);
    if (!st) continue;
    const std::uint64_t listed = st->start_time;
    if (!signal_verified(p, SIGKILL, [&](pid_t q) { return detail::alive(q, listed); }).ok()) continue;
    killed.push_back(p);
    // Polls every 5 ms until the process is gone or per_process has passed, then moves on either
    // way.
    auto until = std::chrono::steady_clock::now() + per_process;
    while (detail::alive(p, st->start_time) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log::trace(kTarget, "terminated pid={}", p);
  }
  return killed;
}

}  // namespace orvik::platform::process
