/*
 * Exercises the connection helpers against loopback listeners from the test support code. The
 * cases cover a connect that succeeds, one that is refused and one that times out, plus a wait hit
 * by signals. They also check name resolution, and walking a list of addresses until one accepts.
 * The two local helpers build a loopback address of either family and pass `tcp_connect` the
 * length that matches that family.
 */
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

// Zero-initialized `sockaddr_storage` is large enough for either family, so one return type serves
// both. The port goes through `htons` because socket addresses hold it in network byte order.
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

// The length passed must match the family written into the storage. Passing
// `sizeof(sockaddr_storage)` would describe neither structure.
orvik::Status connect_to(bool v6, std::uint16_t port, std::chrono::milliseconds limit) {
  const sockaddr_storage s = loopback(v6, port);
  return orvik::net::tcp_connect(reinterpret_cast<const sockaddr&>(s), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in),
                                 limit);
}

// Each case pairs a target with its expected outcome. A port with nobody on it gives kind Other,
// carrying the errno and the system's own text. A `FullListener` port leaves the connect pending,
// so the 300 ms limit ends it as TimedOut with `os_code` 0.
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
    // Success must match an empty `kind`. On a mismatch the error's debug text is printed to show
    // what came back instead.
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
  // The handler does nothing. It exists only so SIGALRM interrupts system calls instead of ending
  // the process.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: poll(2) sees EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
  // Both the first expiry and the interval are 50 ms, so about eight signals land inside the 400
  // ms wait. The result must still be the plain timeout, not an EINTR failure or an early return.
  itimerval every{{0, 50'000}, {0, 50'000}}, stop{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  auto st = connect_to(false, full.port(), 400ms);
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::TimedOut) << st.error().debug();
  EXPECT_EQ(st.error().message, "connection timed out");
}

// A host as the servers take it: an address as it is (IPv6 bare, bracketed only in the text), a name through
// the hosts file; the probe then tries each address until one accepts.
TEST(TcpConnect, AHostIsResolvedAndEachAddressTried) {
  // For each host, `resolve_tcp` must list an address whose text is the expected one.
  // `tcp_connect_first` must then return that same text for the address that accepted.
  SilentListener v4;
  SilentListener v6({.family = SilentListener::Family::V6});
  const std::uint16_t p4 = v4.port();
  const std::uint16_t p6 = v6.port();
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;  // the text of an address it gives
  } cases[] = {
      {"127.0.0.1", p4, "127.0.0.1:" + std::to_string(p4)},
      {"::1", p6, "[::1]:" + std::to_string(p6)},
      {"localhost", p4, "127.0.0.1:" + std::to_string(p4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto found = orvik::net::resolve_tcp(c.host, c.port);
    ASSERT_TRUE(found.ok()) << found.error().debug();
    bool listed = false;
    for (const auto& a : *found) listed = listed || a.text == c.expected;
    EXPECT_TRUE(listed);
    auto accepted = orvik::net::tcp_connect_first(*found, 2s);
    ASSERT_TRUE(accepted.ok()) << accepted.error().debug();
    EXPECT_EQ(*accepted, c.expected);
  }
  // Only an IPv6 literal gets brackets around it. A host name is joined to the port as it stands.
  EXPECT_EQ(orvik::net::address_text("::1", 1883), "[::1]:1883");
  EXPECT_EQ(orvik::net::address_text("localhost", 1883), "localhost:1883");

  // An address that refuses is passed by for the next; all refusing gives the last refusal.
  auto refused = orvik::net::resolve_tcp("127.0.0.1", orvik::testing::free_port());
  // The refusing IPv4 addresses come first and the listening IPv6 one last. The result therefore
  // shows that a refusal moves on to the next address rather than ending the search.
  auto listening = orvik::net::resolve_tcp("::1", p6);
  ASSERT_TRUE(refused.ok() && listening.ok());
  std::vector<orvik::net::SocketAddress> both = *refused;
  both.insert(both.end(), listening->begin(), listening->end());
  auto accepted = orvik::net::tcp_connect_first(both, 2s);
  ASSERT_TRUE(accepted.ok()) << accepted.error().debug();
  EXPECT_EQ(*accepted, "[::1]:" + std::to_string(p6));
  // With every address refusing, the error carries the refusal's errno.
  auto none = orvik::net::tcp_connect_first(*refused, 2s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().os_code, ECONNREFUSED);
  // An empty address list is refused as InvalidInput before anything is tried.
  EXPECT_EQ(orvik::net::tcp_connect_first({}, 2s).error().kind, IoErrorKind::InvalidInput);
}

}  // namespace
