/*
 * Picks loopback ports for tests and builds listeners that misbehave in fixed ways. free_port
 * draws random ports below the kernel's ephemeral range and probes each with a bind, falling back
 * to a kernel-picked port. SilentListener is the base the other listeners own. AnsweringListener
 * serves on one thread whose every wait also watches a stop pipe, so its destructor writes to the
 * pipe and then joins. ServiceListener leaves the removal of the service to its ServiceGuard.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "platform/account.h"
#include "platform/process.h"
#include "platform/services.h"
#include "support/processes.h"

namespace orvik::testing {

namespace {

sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

// The first port the kernel hands out for binds to port 0 and for outgoing connections.
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // 0 when the file is missing or unreadable; free_port then skips the random range, since 0 -
  // 10000 is far below 1000.
  return range >> low ? low : 0;
}

// A port from below the kernel's own range: a port the kernel picked and we released could be handed to the
// next bind to port 0 (another server of the same test, say) before the test binds it; ports below that range
// are only ever taken by name. Ports handed out by this process are never handed out again.
std::uint16_t free_port() {
  constexpr int kFirst = 10000;
  static std::mutex mu;
  static std::set<int> given;
  // State shared by every call under mu; the seed mixes pid and clock so parallel test processes
  // draw different sequences.
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int low = ephemeral_low();
  std::lock_guard lock(mu);
  // Only when the range below the kernel's is at least 1000 ports wide: a low end of 32768 gives
  // draws from 10000 to 32767.
  if (low - kFirst >= 1000) {
    std::uniform_int_distribution<int> in_range(kFirst, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = in_range(pick);
      if (given.count(port)) continue;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a = loopback_v4(static_cast<std::uint16_t>(port));
      // A successful bind means nothing holds the port now; the probe socket closes at once, so
      // the port stays unbound until the caller binds it.
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!free) continue;
      given.insert(port);
      return static_cast<std::uint16_t>(port);
    }
  }
  // Fallback after a narrow range, a socket failure or 200 unlucky draws: a kernel-picked port,
  // released when probe is destroyed and not recorded in given.
  SilentListener probe;
  return probe.port();
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback_v4(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool has_listener(std::uint16_t port) {
  auto pid = platform::process::tcp_listener_pid(port);
  return pid.ok() && pid->has_value();
}

SilentListener::SilentListener(Options options) {
  const bool v6 = options.family == Family::V6;
  sockaddr_storage s{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(options.port);
    len = sizeof *a;
  } else {
    *reinterpret_cast<sockaddr_in*>(&s) = loopback_v4(options.port);
    len = sizeof(sockaddr_in);
  }
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && options.port != 0) {
    // A port given by the test may still have connections of an earlier holder in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // Any failing step closes the socket and leaves fd_ at -1 and port_ at 0; getsockname rewrites s
  // with the bound address, which holds the kernel's choice when the port asked was 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd_, options.backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) != 0) {
    ADD_FAILURE() << "cannot listen on " << (v6 ? "::1" : "127.0.0.1") << " port " << options.port;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// guard_ takes the name before anything is registered, so its cleanup runs on destruction even
// when registration or start fails below.
ServiceListener::ServiceListener(std::string name, std::uint16_t port) : guard_(name) {
  platform::services::ServiceConfig c;
  c.display_name = name;
  c.executable = "/usr/bin/python3";
  c.arguments = {"-c", "import socket, time\ns = socket.socket()\n"
                       "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', " + std::to_string(port) + "))\ns.listen()\ntime.sleep(3600)\n"};
  c.account = platform::account::component_account();
  auto service = platform::services::create(name, c);
  if (!service.ok()) {
    ADD_FAILURE() << "cannot register " << name << ": " << service.error().debug();
    return;
  }
  if (const Status started = service->start(); !started.ok()) {
    ADD_FAILURE() << "cannot start " << name << ": " << started.error().debug();
    return;
  }
  EXPECT_TRUE(wait_until([&] { return has_listener(port); })) << "nothing listens on " << port;
}

AnsweringListener::AnsweringListener(std::uint16_t port, std::string answer)
    : listener_({.port = port}), answer_(std::move(answer)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return;
  }
  stop_read_ = UniqueFd(p[0]);
  stop_write_ = UniqueFd(p[1]);
  if (listener_.ok()) thread_ = std::thread([this] { serve(); });
}

AnsweringListener::~AnsweringListener() {
  // The byte is never read, so the stop end stays readable and every later wait in the thread
  // returns false at once.
  if (stop_write_.valid()) (void)!::write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
}

bool AnsweringListener::wait(int fd, short events) const {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop pipe is checked first: a pending stop wins even when fd is ready as well.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool AnsweringListener::send_answer(int fd) const {
  for (std::size_t done = 0; done < answer_.size();) {
    const ssize_t n = ::send(fd, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(fd, POLLOUT)) return false;
    } else {
      return false;  // the peer went away
    }
  }
  return true;
}

void AnsweringListener::serve() {
  while (wait(listener_.fd(), POLLIN)) {
    // Non-blocking, so recv and send return EAGAIN instead of blocking, and every wait stays
    // interruptible by the stop pipe.
    UniqueFd c(::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c.valid()) continue;
    char buf[4096];
    for (;;) {
      if (!wait(c.get(), POLLIN)) return;
      const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      // Counts reads that returned data, not requests: a message arriving in two reads gets the
      // answer twice and counts as two.
      ++asked_;
      if (!send_answer(c.get())) break;
    }
  }
}

// listener_ with backlog 0 is initialised before this body runs, so its port is known here.
FullListener::FullListener() {
  // With a backlog of 0 one completed connection fills the queue; later handshakes are dropped.
  filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback_v4(listener_.port());
  // The connection completes in the kernel and is never accepted, so it keeps the queue full for
  // the listener's lifetime.
  if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot fill the queue";
}

}  // namespace orvik::testing
