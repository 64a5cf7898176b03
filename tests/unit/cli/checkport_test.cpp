// The port check against sockets this test holds: each kind of holder makes the port read as taken, and
// the single tests that find it are the ones its address and protocol reach.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checkport.h"

using namespace orvik::cli;

namespace {

// An IPv4 or IPv6 socket address from its text.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr_in& v4() const { return *reinterpret_cast<const sockaddr_in*>(&storage); }
  const sockaddr_in6& v6() const { return *reinterpret_cast<const sockaddr_in6*>(&storage); }
};

Endpoint endpoint(const char* address, std::uint16_t port) {
  Endpoint e;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&e.storage);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
  if (::inet_pton(AF_INET, address, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    e.length = sizeof *a4;
  } else {
    ::inet_pton(AF_INET6, address, &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    e.length = sizeof *a6;
  }
  return e;
}

// One single test of the check.
struct Probe {
  int type;  // SOCK_STREAM or SOCK_DGRAM
  const char* address;
  bool run(std::uint16_t port) const {
    Endpoint e = endpoint(address, port);
    bool tcp = type == SOCK_STREAM;
    if (e.storage.ss_family == AF_INET) return tcp ? checkport::test_bind_tcp(e.v4()) : checkport::test_bind_udp(e.v4());
    return tcp ? checkport::test_bind_tcp(e.v6()) : checkport::test_bind_udp(e.v6());
  }
};

// A socket bound to the address on a port the kernel picks; for TCP also listening.
class Holder {
 public:
  // Port 0: one the kernel picks.
  explicit Holder(Probe what, std::uint16_t port = 0) {
    Endpoint e = endpoint(what.address, port);
    fd_ = ::socket(e.storage.ss_family, what.type | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, e.get(), e.length) != 0 || (what.type == SOCK_STREAM && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, e.get(), &e.length) != 0) {
      ADD_FAILURE() << "cannot hold " << what.address;
      return;
    }
    port_ = ntohs(e.storage.ss_family == AF_INET ? e.v4().sin_port : e.v6().sin6_port);
  }
  ~Holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Case {
  const char* what;
  Probe holder;
  std::vector<Probe> fail, pass;  // single tests while the holder lives
};

TEST(CheckPort, EveryHolderMakesThePortTaken) {
  constexpr int T = SOCK_STREAM, U = SOCK_DGRAM;
  const std::vector<Case> cases = {
      {"TCP on 127.0.0.1 only", {T, "127.0.0.1"}, {{T, "127.0.0.1"}},
       {{U, "::"}, {U, "0.0.0.0"}, {U, "::1"}, {U, "127.0.0.1"}}},
      // Found by the UDP tests: all four TCP binds succeed first.
      {"UDP on ::1 only", {U, "::1"}, {{U, "::1"}}, {{T, "::"}, {T, "0.0.0.0"}, {T, "::1"}, {T, "127.0.0.1"}}},
      {"TCP listener on ::", {T, "::"}, {{T, "::"}, {T, "::1"}}, {{U, "::"}}},
      {"UDP on 0.0.0.0", {U, "0.0.0.0"}, {{U, "0.0.0.0"}, {U, "127.0.0.1"}}, {{T, "0.0.0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Other programs' sockets on this machine may use the kernel's pick for the other protocol or address
    // (a client connection's local port, say): take a port on which every single test that must pass
    // does pass before the holder binds it.
    std::unique_ptr<Holder> held;
    for (int attempt = 0; attempt < 50 && !held; ++attempt) {
      std::uint16_t candidate = Holder(c.holder).port();
      bool clear = candidate != 0 && c.holder.run(candidate);
      for (const Probe& p : c.pass) clear = clear && p.run(candidate);
      if (clear) held = std::make_unique<Holder>(c.holder, candidate);
    }
    ASSERT_TRUE(held) << "no port found that only the holder occupies";
    const Holder& h = *held;
    ASSERT_NE(h.port(), 0);
    EXPECT_FALSE(checkport::is_free(h.port()));
    for (const Probe& p : c.fail) EXPECT_FALSE(p.run(h.port())) << p.address;
    for (const Probe& p : c.pass) EXPECT_TRUE(p.run(h.port())) << p.address;
  }
}

TEST(CheckPort, FreePortsAreFree) {
  std::uint16_t port;
  {
    Holder h({SOCK_STREAM, "::"});  // a port the kernel just handed out, released again
    port = h.port();
  }
  EXPECT_TRUE(checkport::is_free(port));
  // Port 0: every bind takes a port of the system's choosing.
  EXPECT_TRUE(checkport::is_free(0));
}

}  // namespace
