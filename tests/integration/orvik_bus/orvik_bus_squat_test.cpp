// Another program squatting on the port of a stopped component, through the real orvik_bus: whatever it
// sends (an answer that never ends, or one byte a second), the service never connects to it. A status check
// reads "stopped", a start of PostgreSQL is refused naming the holder, and the service does not grow.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "fixtures/bus_program.h"
#include "support/ports.h"

namespace {

using namespace orvik::testing;
using orvik::UniqueFd;

// How the squatter answers a connection.
enum class Manner {
  // At once and without end: PostgreSQL's error message type ('E') and then bytes without the NUL that
  // would end it. A client that reads it whole grows by what it was sent (kFlood, then silence).
  Endless,
  // The same message, one byte a second.
  Trickle,
};

// Far past the bound of the service's growth below.
constexpr std::size_t kFlood = std::size_t{64} << 20;
constexpr long kGrowthBoundKib = 32 * 1024;

// A listener on 127.0.0.1:<port> held by this test process: it counts the connections it accepts and
// answers each in its manner until the peer closes (one at a time, on a thread of its own).
class Squatter {
 public:
  Squatter(std::uint16_t port, Manner manner) : listener_({.port = port}), manner_(manner) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    stop_read_ = UniqueFd(fds[0]);
    stop_write_ = UniqueFd(fds[1]);
    if (listener_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~Squatter() {
    stop_write_.reset();  // the thread sees the pipe's end
    if (thread_.joinable()) thread_.join();
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool ok() const { return listener_.ok() && thread_.joinable(); }
  int connections() const { return connections_; }

 private:
  // Until `fd` is ready for `events` or `pause` passes (-1: no limit); false once the squatter is going.
  bool wait(int fd, short events, int pause = -1) const {
    pollfd p[2] = {{fd, events, 0}, {stop_read_.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, pause);
      if (n >= 0) return p[1].revents == 0;
      if (errno != EINTR) return false;
    }
  }
  bool send_some(int fd, const char* data, std::size_t size) const {
    while (size > 0) {
      if (!wait(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void answer(int fd) const {
    if (!send_some(fd, "E", 1)) return;
    if (manner_ == Manner::Endless) {
      const std::string chunk(64 << 10, 'x');
      for (std::size_t sent = 0; sent < kFlood; sent += chunk.size())
        if (!send_some(fd, chunk.data(), chunk.size())) return;
      // Then silence, until the peer gives up.
      char sink[4096];
      while (wait(fd, POLLIN) && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
    using Clock = std::chrono::steady_clock;
    for (;;) {
      // Until the next byte is due, what the peer sends is dropped; its close ends the answer.
      const auto due = Clock::now() + std::chrono::seconds(1);
      for (auto now = Clock::now(); now < due; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        if (!wait(fd, POLLIN, static_cast<int>(left))) return;
        char sink[4096];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
      if (!send_some(fd, "x", 1)) return;
    }
  }
  void serve() {
    while (wait(listener_.fd(), POLLIN)) {
      UniqueFd conn(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      ++connections_;
      answer(conn.get());
    }
  }

  SilentListener listener_;
  Manner manner_;
  UniqueFd stop_read_, stop_write_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The most resident memory the process has had so far (VmHWM), KiB; 0 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Sets the process's peak to what it holds now (clear_refs): a later peak is what came after.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class Squat : public StackBusTest {
 protected:
  void install(const std::string& name) {
    const std::string extra = name == "orvik-core" || name == "orvik-web-app" ? R"(,"version":"1.0.0")" : "";
    const Answer a = post("/reinitialize", named(name, extra + R"(,"force":true)"));
    ASSERT_EQ(a.status, 200) << name << ": " << a.body;
  }
};

const std::vector<Manner> kManners{Manner::Endless, Manner::Trickle};
const char* manner_name(Manner m) { return m == Manner::Endless ? "endless" : "a byte a second"; }

// PostgreSQL installed and stopped, its port squatted: the status of it and of "all" read "stopped" and
// the start is refused naming the squatter; no request connects to it, so nothing it sends is read.
TEST_F(Squat, OnThePostgresPortAnswersAtOnceAndGrowsNothing) {
  ASSERT_TRUE(bus->start());
  install("postgres");
  ASSERT_EQ(status("postgres"), "stopped");
  for (Manner manner : kManners) {
    SCOPED_TRACE(manner_name(manner));
    Squatter squat(ports.postgres, manner);
    ASSERT_TRUE(squat.ok());
    reset_peak(bus->pid());
    const long before = peak_kib(bus->pid());
    ASSERT_GT(before, 0);
    EXPECT_EQ(status("postgres"), "stopped");
    const Answer all = post("/status", named("all"));
    EXPECT_NE(all.body.find("postgres: stopped,"), std::string::npos) << all.body;
    const Answer started = post("/start", named("postgres"));
    EXPECT_EQ(started.status, 500) << started.body;
    EXPECT_NE(error_text(started.body).find("postgres: port " + std::to_string(ports.postgres) + " is held by pid " +
                                            std::to_string(::getpid())),
              std::string::npos)
        << started.body;
    EXPECT_EQ(squat.connections(), 0) << "the service connected to the squatter";
    EXPECT_LT(peak_kib(bus->pid()) - before, kGrowthBoundKib);
  }
  // Nothing of ours was started meanwhile.
  EXPECT_EQ(status("postgres"), "stopped");
}

// The same for every other component: its status check never connects to a squatter on its port. The core
// application's check reads "error" (its port is held by a program that is not our node), the others
// "stopped".
TEST_F(Squat, OnTheOtherComponentsPortsIsNeverAsked) {
  ASSERT_TRUE(bus->start());
  struct Row {
    std::string name;
    std::uint16_t port;
    std::string squatted;  // the status then
  };
  const std::vector<Row> rows{{"redis", ports.redis, "stopped"},
                              {"mosquitto", ports.mqtt, "stopped"},
                              {"orvik-core", ports.core, "error"},
                              {"orvik-web-app", ports.web, "stopped"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(row.name);
    ASSERT_EQ(status(row.name), "stopped");
    for (Manner manner : kManners) {
      SCOPED_TRACE(manner_name(manner));
      Squatter squat(row.port, manner);
      ASSERT_TRUE(squat.ok());
      reset_peak(bus->pid());
      const long before = peak_kib(bus->pid());
      EXPECT_EQ(status(row.name), row.squatted);
      EXPECT_EQ(squat.connections(), 0) << "the service connected to the squatter";
      EXPECT_LT(peak_kib(bus->pid()) - before, kGrowthBoundKib);
    }
  }
}

}  // namespace
