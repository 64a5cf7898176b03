// Ports and listeners on the loopback addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "support/guards.h"

namespace orvik::testing {

// A port that was free on 127.0.0.1 a moment ago, from below the kernel's range for port-0 binds and outgoing
// connections (so no server bound to port 0 takes it meanwhile), never the same twice in one process.
std::uint16_t free_port();

// A connection to 127.0.0.1:port completes.
bool port_accepts(std::uint16_t port);

// Some process (any) listens on the TCP port, IPv4 or IPv6, as the platform layer's socket tables tell.
bool has_listener(std::uint16_t port);

// A listening socket on 127.0.0.1 (or ::1) that never accepts: connections complete in the kernel and then
// hear nothing, so a client waits for its own time-out. It keeps its port taken for as long as it lives.
// A failure to listen is recorded as a test failure; ok() tells.
class SilentListener {
 public:
  enum class Family { V4, V6 };
  struct Options {
    std::uint16_t port = 0;  // 0: one the kernel picks
    Family family = Family::V4;
    int backlog = 64;
  };

  SilentListener() : SilentListener(Options{}) {}
  explicit SilentListener(Options options);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }  // still owned here (a forked child may close its copy)

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A server of ours on a port, as a daemon component's check sees it: the platform service `name` registered
// and started as a listener on 127.0.0.1:port that never answers, run as the components' account. A check
// then runs its client against it (a stand-in client decides the answer). Declare it after the TempRoot whose
// platform directory the program under test uses; the service and its registration go at the end.
class ServiceListener {
 public:
  ServiceListener(std::string name, std::uint16_t port);
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

 private:
  ServiceGuard guard_;
};

// A program squatting on a port of 127.0.0.1: whenever a connection sends something, `answer` goes back whole,
// until the peer closes (or the listener goes). One connection at a time, on a thread of its own.
class AnsweringListener {
 public:
  AnsweringListener(std::uint16_t port, std::string answer);
  ~AnsweringListener();
  AnsweringListener(const AnsweringListener&) = delete;
  AnsweringListener& operator=(const AnsweringListener&) = delete;

  bool ok() const { return listener_.ok() && stop_write_.valid(); }
  int asked() const { return asked_; }  // how many times a connection sent something, so far

 private:
  void serve();
  // Until `fd` is ready for `events` (or fails): false once the listener is going.
  bool wait(int fd, short events) const;
  bool send_answer(int fd) const;

  SilentListener listener_;
  std::string answer_;
  UniqueFd stop_read_, stop_write_;
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// A listener on 127.0.0.1 whose accept queue is full: a new connection's handshake never completes, so a
// client's connect waits for its own time-out.
class FullListener {
 public:
  FullListener();
  std::uint16_t port() const { return listener_.port(); }

 private:
  SilentListener listener_{{.backlog = 0}};
  UniqueFd filler_;
};

}  // namespace orvik::testing
