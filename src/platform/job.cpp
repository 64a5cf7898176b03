// The kill-on-close job: a keeper process reads the job's groups from a pipe and kills them at its end of
// file, which comes when the handle closes or when its owner dies.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/atomic_file.h"
#include "platform/child_start.h"
#include "platform/process.h"

namespace orvik::platform::process {

namespace {

// The keeper: waits for the handle's end (EOF, also when the owner dies) and kills the job's groups.
[[noreturn]] void keeper_main(int rd, int nul) {
  ::setsid();  // out of the terminal's reach, so Ctrl-C cannot end it before the job
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  ::dup2(nul, 0);
  ::dup2(nul, 1);
  ::dup2(nul, 2);
  // Keep only the read end: other jobs' write ends must not stay open here.
  if (rd > 3) ::close_range(3, static_cast<unsigned>(rd - 1), 0);
  ::close_range(static_cast<unsigned>(rd + 1), ~0U, 0);
  static pid_t groups[1024];
  size_t count = 0;
  std::int32_t g;
  while (read_exact(rd, &g, sizeof g))
    if (count < sizeof groups / sizeof groups[0] && g > 1) groups[count++] = g;
  for (size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

}  // namespace

JobHandle::JobHandle(JobHandle&& o) noexcept
    : keeper_(std::exchange(o.keeper_, -1)), keeper_fd_(std::move(o.keeper_fd_)),
      groups_(std::exchange(o.groups_, {})) {}

JobHandle& JobHandle::operator=(JobHandle&& o) noexcept {
  if (this != &o) {
    close();
    keeper_ = std::exchange(o.keeper_, -1);
    keeper_fd_ = std::move(o.keeper_fd_);
    groups_ = std::exchange(o.groups_, {});
  }
  return *this;
}

JobHandle::~JobHandle() { close(); }

Result<JobHandle> JobHandle::create() {
  auto p = open_pipe("cannot create job");
  if (!p.ok()) return p.error();
  auto nul = open_fd("/dev/null", O_RDWR, "cannot create job");
  if (!nul.ok()) return nul.error();
  pid_t pid = ::fork();
  if (pid < 0) return IoError::from_errno(errno, "cannot create job");
  if (pid == 0) keeper_main(p->read.get(), nul->get());
  JobHandle job;
  job.keeper_ = pid;
  job.keeper_fd_ = std::move(p->write);
  return job;
}

Status JobHandle::assign(pid_t pid) {
  if (!keeper_fd_.valid()) return IoError(IoErrorKind::InvalidInput, "the job is closed");
  auto p = valid_pid(pid);
  if (!p || *p == 1) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  pid_t g = ::getpgid(*p);
  if (g < 0) return IoError::from_errno(errno, "cannot assign process " + std::to_string(pid) + " to the job");
  if (g != *p)
    return IoError(IoErrorKind::InvalidInput,
                   "process " + std::to_string(pid) + " does not lead its own process group");
  std::int32_t v = *p;
  if (int err = write_all(keeper_fd_.get(), bytes_of(v)); err != 0)
    return IoError::from_errno(err, "cannot assign process " + std::to_string(pid) + " to the job");
  groups_.push_back(*p);
  return Ok();
}

void JobHandle::close() {
  for (pid_t g : groups_) ::kill(-g, SIGKILL);
  groups_.clear();
  keeper_fd_.reset();
  if (keeper_ > 0) {
    detail::reap_child(keeper_);
    keeper_ = -1;
  }
}

}  // namespace orvik::platform::process
