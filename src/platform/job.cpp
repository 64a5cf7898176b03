// The kill-on-close job: a keeper process receives each group with a pidfd of its leader over a socket and
// kills the groups through those pidfds at its end of file, which comes when the handle closes or when its
// owner dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/child_start.h"
#include "platform/pidfd.h"
#include "platform/process.h"

namespace orvik::platform::process {

namespace {

// The most groups one job holds; the keeper keeps a descriptor for each.
constexpr std::size_t kMaxGroups = 1024;

// One group as the keeper receives it: the id in the data, the leader's pidfd alongside.
struct GroupMessage {
  std::int32_t group;
};

// Receives one message with its descriptor: the group, or false at end of file (or on an error).
bool receive_group(int sock, std::int32_t& group, int& pidfd) {
  GroupMessage m{};
  iovec iov{&m, sizeof m};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &h, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  pidfd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&pidfd, CMSG_DATA(c), sizeof(int));
  group = m.group;
  return n == static_cast<ssize_t>(sizeof m);
}

int send_group(int sock, std::int32_t group, int pidfd) {
  GroupMessage m{group};
  iovec iov{&m, sizeof m};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pidfd, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(sock, &h, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(sizeof m) ? 0 : EIO;
}

// The keeper: waits for the handle's end (EOF, also when the owner dies) and kills the job's groups through
// their leaders' pidfds. System calls only: it is a fork of a process with threads.
[[noreturn]] void keeper_main(int sock, int nul) {
  ::setsid();  // out of the terminal's reach, so Ctrl-C cannot end it before the job
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  ::dup2(nul, 0);
  ::dup2(nul, 1);
  ::dup2(nul, 2);
  // Keep only our end: other jobs' ends must not stay open here.
  if (sock > 3) ::close_range(3, static_cast<unsigned>(sock - 1), 0);
  ::close_range(static_cast<unsigned>(sock + 1), ~0U, 0);
  static pid_t groups[kMaxGroups];
  static int leaders[kMaxGroups];
  std::size_t count = 0;
  std::int32_t g = 0;
  int fd = -1;
  while (receive_group(sock, g, fd)) {
    if (fd < 0) continue;
    if (count < kMaxGroups && g > 1) {
      groups[count] = g;
      leaders[count++] = fd;
    } else {
      ::close(fd);
    }
  }
  for (std::size_t i = 0; i < count; ++i) (void)detail::pidfd_signal_group(leaders[i], groups[i], SIGKILL);
  ::_exit(0);
}

// Whether `pid` is a child of ours that nobody has reaped yet (running or a zombie).
bool unreaped_child(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

JobHandle::JobHandle(JobHandle&& o) noexcept
    : keeper_(std::exchange(o.keeper_, -1)), keeper_fd_(std::move(o.keeper_fd_)),
      groups_(std::exchange(o.groups_, {})), leaders_(std::exchange(o.leaders_, {})) {}

JobHandle& JobHandle::operator=(JobHandle&& o) noexcept {
  if (this != &o) {
    close();
    keeper_ = std::exchange(o.keeper_, -1);
    keeper_fd_ = std::move(o.keeper_fd_);
    groups_ = std::exchange(o.groups_, {});
    leaders_ = std::exchange(o.leaders_, {});
  }
  return *this;
}

JobHandle::~JobHandle() { close(); }

Result<JobHandle> JobHandle::create() {
  auto ends = open_socket_pair(SOCK_SEQPACKET, "cannot create job");
  if (!ends.ok()) return ends.error();
  UniqueFd ours = std::move(ends->ours);
  UniqueFd theirs = std::move(ends->theirs);
  auto nul = open_fd("/dev/null", O_RDWR, "cannot create job");
  if (!nul.ok()) return nul.error();
  pid_t pid = ::fork();
  if (pid < 0) return IoError::from_errno(errno, "cannot create job");
  if (pid == 0) keeper_main(theirs.get(), nul->get());
  JobHandle job;
  job.keeper_ = pid;
  job.keeper_fd_ = std::move(ours);
  return job;
}

Status JobHandle::assign(pid_t pid) {
  if (!keeper_fd_.valid()) return IoError(IoErrorKind::InvalidInput, "the job is closed");
  auto p = valid_pid(pid);
  if (!p || *p == 1) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  const std::string what = "cannot assign process " + std::to_string(pid) + " to the job";
  auto leader = detail::open_pidfd(*p);
  if (!leader.ok()) return IoError(leader.error().kind, what + ": " + leader.error().text(), leader.error().os_code);
  // Held before these checks: our unreaped child keeps its pid, so the pidfd is that child's.
  if (!unreaped_child(*p))
    return IoError(IoErrorKind::InvalidInput, "process " + std::to_string(pid) + " is not a child of ours");
  pid_t g = ::getpgid(*p);
  if (g < 0) return IoError::from_errno(errno, what);
  if (g != *p)
    return IoError(IoErrorKind::InvalidInput,
                   "process " + std::to_string(pid) + " does not lead its own process group");
  if (groups_.size() >= kMaxGroups) return IoError(IoErrorKind::InvalidInput, what + ": the job is full");
  if (int err = send_group(keeper_fd_.get(), *p, leader->get()); err != 0) return IoError::from_errno(err, what);
  groups_.push_back(*p);
  leaders_.push_back(std::move(*leader));
  return Ok();
}

void JobHandle::close() {
  for (size_t i = 0; i < groups_.size(); ++i) (void)detail::pidfd_signal_group(leaders_[i].get(), groups_[i], SIGKILL);
  groups_.clear();
  leaders_.clear();
  keeper_fd_.reset();
  if (keeper_ > 0) {
    detail::reap_child(keeper_);
    keeper_ = -1;
  }
}

}  // namespace orvik::platform::process
