#include "net/tcp_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using orvik::IoErrorKind;
using orvik::testing::FullListener;
using orvik::testing::SilentListener;

sockaddr_storage loopback(bool v6, std::uint16_t port) {
  sockaddr_storage s{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
  }
  return s;
}

orvik::Status connect_to(bool v6, std::uint16_t port, std::chrono::milliseconds limit) {
  const sockaddr_storage s = loopback(v6, port);
  return orvik::net::tcp_connect(reinterpret_cast<const sockaddr&>(s), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in),
                                 limit);
}

TEST(TcpConnect, AcceptedRefusedAndUnanswered) {
  SilentListener v4;
  SilentListener v6({.family = SilentListener::Family::V6});
  FullListener full;
  struct Case {
    const char* what;
    bool v6;
    std::uint16_t port;
    std::optional<IoErrorKind> kind;  // none: connected
    int os_code;
    std::string message;
  } cases[] = {
      {"IPv4 listener", false, v4.port(), std::nullopt, 0, ""},
      {"IPv6 listener", true, v6.port(), std::nullopt, 0, ""},
      {"nobody listens", false, orvik::testing::free_port(), IoErrorKind::Other, ECONNREFUSED,
       "Connection refused (os error 111)"},
      {"full accept queue", false, full.port(), IoErrorKind::TimedOut, 0, "connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = connect_to(c.v6, c.port, 300ms);
    ASSERT_EQ(st.ok(), !c.kind) << (st.ok() ? "" : st.error().debug());
    if (!c.kind) continue;
    EXPECT_EQ(st.error().kind, *c.kind);
    EXPECT_EQ(st.error().os_code, c.os_code);
    EXPECT_EQ(st.error().message, c.message);
  }
}

// A signal that arrives while the connection is pending neither ends the wait nor fails the attempt.
TEST(TcpConnect, ASignalDoesNotCutTheWaitShort) {
  FullListener full;
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: poll(2) sees EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
  itimerval every{{0, 50'000}, {0, 50'000}}, stop{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  auto st = connect_to(false, full.port(), 400ms);
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut) << st.error().debug();
  EXPECT_EQ(st.error().message, "connection timed out");
}

}  // namespace
