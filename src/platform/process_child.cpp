// A started child: waiting for it, reading its captured output, signalling and letting it go.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/path_text.h"
#include "common/text.h"
#include "platform/child_start.h"
#include "platform/fd.h"
#include "platform/pidfd.h"
#include "platform/process.h"

namespace orvik::platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// A descendant that keeps the output pipes open after the child ended is not waited for longer than this.
constexpr std::chrono::milliseconds kDrainAfterExit{500};

// Turns a raw waitpid status into an ExitStatus. A status that is neither a normal exit nor a
// signal death leaves `exited` false and `signal` 0.
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// A detached thread blocks in reap_child for this one pid, so the zombie is collected without any
// SIGCHLD handling. The caller can drop the child at once.
void reap_in_background(pid_t pid) {
  std::thread([pid] { detail::reap_child(pid); }).detach();
}

// Blocks until the child (not reaped yet, so its pid is still ours) has ended, or at most until `until`.
// Its output pipes close a moment before it can be reaped: a pidfd wakes us at that moment, where a fixed
// pause would add its whole length to every program run. Without pidfds, pauses of 10 ms.
void pause_until_ended(pid_t pid, Clock::time_point until) {
  // Rounding up turns a remaining 0.4 ms into 1 ms, not 0, so a deadline that is nearly but not
  // yet reached still gets one real wait. A deadline already passed returns at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return;
  // The pidfd becomes readable as the process ends, so poll returns then or at the deadline,
  // whichever comes first. The caller re-checks with waitpid either way.
  auto pidfd = detail::open_pidfd(pid);
  if (!pidfd.ok()) {
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    return;
  }
  pollfd ended{pidfd->get(), POLLIN, 0};
  (void)::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
}

}  // namespace

// sigabbrev_np gives the name without its "SIG" prefix, e.g. 9 gives "KILL" and so "signal: 9
// (SIGKILL)". For a number it does not know it returns null, and the parenthesis is left out.
std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* abbrev = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

std::string shown_output(std::string_view captured) { return logged_text(text::lossy_text(captured)); }

// The source's pid becomes -1, so its destructor's detach hands nothing to the background reaper.
// Its descriptors have moved, so closing them there does nothing.
Child::Child(Child&& o) noexcept
    : program_(std::move(o.program_)), pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_),
      own_group_(o.own_group_), capture_cap_(o.capture_cap_), in_fd_(std::move(o.in_fd_)), out_fd_(std::move(o.out_fd_)),
      err_fd_(std::move(o.err_fd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child this object held until now goes to the background reaper before its fields are
    // overwritten, so it is never left unreaped.
    detach();
    program_ = std::move(o.program_);
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    own_group_ = o.own_group_;
    capture_cap_ = o.capture_cap_;
    in_fd_ = std::move(o.in_fd_);
    out_fd_ = std::move(o.out_fd_);
    err_fd_ = std::move(o.err_fd_);
  }
  return *this;
}

Child::~Child() { detach(); }

void Child::close_pipes() {
  in_fd_.reset();
  out_fd_.reset();
  err_fd_.reset();
}

void Child::detach() {
  // Pipes are closed first, so a child writing to a captured pipe meets a closed pipe instead of
  // blocking on one nobody reads. pid_ is then -1, so later wait, try_wait and signal report
  // InvalidInput.
  close_pipes();
  if (pid_ > 0 && !reaped_) reap_in_background(pid_);
  pid_ = -1;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return IoError(IoErrorKind::InvalidInput, "no child process to wait for");
  int st = detail::reap_child(pid_);
  if (st < 0) return IoError::from_errno(errno, "cannot wait for " + quoted_text(program_));
  reaped_ = true;
  return from_wait_status(st);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return IoError(IoErrorKind::InvalidInput, "no child process to wait for");
  int st = 0;
  pid_t r;
  // WNOHANG makes r 0 while the child still runs; that becomes an empty optional. EINTR is
  // retried.
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0) {
    if (errno == EINTR) continue;
    return IoError::from_errno(errno, "cannot wait for " + quoted_text(program_));
  }
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(from_wait_status(st));
}

Status Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return IoError(IoErrorKind::InvalidInput, "the child process was already reaped");
  if (::kill(pid_, sig) != 0) return IoError::from_errno(errno, "cannot signal " + quoted_text(program_));
  return Ok();
}

Result<Output> Child::wait_with_output(std::optional<std::chrono::milliseconds> limit) {
  if (pid_ <= 0) return IoError(IoErrorKind::InvalidInput, "no child process to wait for");
  Output out;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  std::optional<Clock::time_point> ended_at;

  // Records the moment the child was found ended, which starts the drain bound below. Once reaped
  // it does nothing.
  auto check_exit = [&]() -> Status {
    if (reaped_) return Ok();
    auto ended = try_wait();
    if (!ended.ok()) return ended.error();
    if (*ended) {
      ended_at = Clock::now();
      out.status = **ended;
    }
    return Ok();
  };
  auto time_out = [&]() -> IoError {
    // The group is killed first, by its negative id and only when the child leads it, so forked
    // helpers end too. Reaping then keeps the pid from lingering as a zombie, and reaped_ stops a
    // second reap in detach.
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    detail::reap_child(pid_);
    reaped_ = true;
    close_pipes();
    return IoError(IoErrorKind::TimedOut, quoted_text(program_) + " did not finish within " +
                                              std::to_string(limit->count()) + "ms and was killed");
  };

  char buf[65536];
  while (out_fd_.valid() || err_fd_.valid()) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_.valid()) fds[n++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_.valid()) fds[n++] = {err_fd_.get(), POLLIN, 0};
    // The 100 ms timeout makes the loop check the child's end and the deadline at least that
    // often, even when no output arrives.
    int rc = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (rc < 0 && errno != EINTR) return IoError::from_errno(errno, "cannot read output of " + quoted_text(program_));
    for (int i = 0; rc > 0 && i < n; ++i) {
      // POLLHUP and POLLERR are read as well, so the read returns 0 or an error and that pipe gets
      // closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == out_fd_.get();
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& text = is_out ? out.stdout_text : out.stderr_text;
        // Only the room left under the cap is kept. With a cap of 65536, 65000 bytes held and 1000
        // read, 536 are appended. The inner min keeps the room at 0 rather than wrapping.
        text.append(buf, std::min(static_cast<size_t>(got), capture_cap_ - std::min(capture_cap_, text.size())));
        if (text.size() >= capture_cap_) (is_out ? out_fd_ : err_fd_).reset();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out_fd_ : err_fd_).reset();
      }
    }
    ORVIK_TRY(check_exit());
    // Once the child has ended, output held open by a descendant is read for at most 500 ms more.
    if (ended_at && Clock::now() - *ended_at > kDrainAfterExit) break;
    if (!reaped_ && deadline && Clock::now() >= *deadline) return time_out();
  }
  // Any pipe still open, held by a descendant or left after the drain bound, is closed before the
  // final wait.
  close_pipes();
  if (!reaped_) {
    // With a deadline the end is awaited in bounded steps so the time limit still holds. Without
    // one, a blocking wait fills in the status.
    if (deadline) {
      while (!reaped_) {
        ORVIK_TRY(check_exit());
        if (reaped_) break;
        if (Clock::now() >= *deadline) return time_out();
        pause_until_ended(pid_, *deadline);
      }
    } else {
      auto s = wait();
      if (!s.ok()) return s.error();
      out.status = *s;
    }
  }
  return out;
}

}  // namespace orvik::platform::process
