// The port check against sockets this test holds: each kind of holder makes the port read as taken, and
// the tests that find it are the ones its address and protocol reach.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checkport.h"

using namespace orvik::cli;

namespace {

// A socket bound to port 0 of the address, for TCP also listening; the kernel picks the port.
class Holder {
 public:
  Holder(int family, int type, const char* address) {
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 8) != 0)) {
      ADD_FAILURE() << "cannot hold " << address;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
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

sockaddr_in v4(const char* a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  ::inet_pton(AF_INET, a, &s.sin_addr);
  return s;
}

sockaddr_in6 v6(const char* a, std::uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  ::inet_pton(AF_INET6, a, &s.sin6_addr);
  return s;
}

struct Case {
  const char* what;
  int family;
  int type;
  const char* address;
  // Single tests that must fail and must succeed while the holder lives.
  std::vector<std::function<bool(std::uint16_t)>> fail, pass;
};

TEST(CheckPort, EveryHolderMakesThePortTaken) {
  using namespace checkport;
  const auto tcp4 = [](const char* a) { return [a](std::uint16_t p) { return test_bind_tcp(v4(a, p)); }; };
  const auto tcp6 = [](const char* a) { return [a](std::uint16_t p) { return test_bind_tcp(v6(a, p)); }; };
  const auto udp4 = [](const char* a) { return [a](std::uint16_t p) { return test_bind_udp(v4(a, p)); }; };
  const auto udp6 = [](const char* a) { return [a](std::uint16_t p) { return test_bind_udp(v6(a, p)); }; };
  const std::vector<Case> cases = {
      {"TCP on 127.0.0.1 only", AF_INET, SOCK_STREAM, "127.0.0.1", {tcp4("127.0.0.1")},
       {udp6("::"), udp4("0.0.0.0"), udp6("::1"), udp4("127.0.0.1")}},
      // Found by the UDP tests: all four TCP binds succeed first.
      {"UDP on ::1 only", AF_INET6, SOCK_DGRAM, "::1", {udp6("::1")},
       {tcp6("::"), tcp4("0.0.0.0"), tcp6("::1"), tcp4("127.0.0.1")}},
      {"TCP listener on ::", AF_INET6, SOCK_STREAM, "::", {tcp6("::"), tcp6("::1")}, {udp6("::")}},
      {"UDP on 0.0.0.0", AF_INET, SOCK_DGRAM, "0.0.0.0", {udp4("0.0.0.0"), udp4("127.0.0.1")}, {tcp4("0.0.0.0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Holder h(c.family, c.type, c.address);
    ASSERT_NE(h.port(), 0);
    EXPECT_FALSE(is_free(h.port()));
    for (const auto& t : c.fail) EXPECT_FALSE(t(h.port()));
    for (const auto& t : c.pass) EXPECT_TRUE(t(h.port()));
  }
}

TEST(CheckPort, FreePortsAreFree) {
  std::uint16_t port;
  {
    Holder h(AF_INET6, SOCK_STREAM, "::");  // a port the kernel just handed out, released again
    port = h.port();
  }
  EXPECT_TRUE(checkport::is_free(port));
  // Port 0: every bind takes a port of the system's choosing.
  EXPECT_TRUE(checkport::is_free(0));
}

}  // namespace
