/*
 * Runs the built orvik_cli as a child process and fakes the HTTP services it talks to. CliRoot
 * builds one Launch (program, arguments, platform directory, extra environment, working
 * directory), and each run variant changes its directory or output files before handing it to
 * run_captured or ChildProcess. RecordingStandIn serves loopback IPv4 at a kernel-chosen port, and
 * IPv6 at the same port when it can bind there, on one thread; it records each request under mu_
 * and answers from the per-path script. FloodingStandIn accepts on one thread and streams an
 * oversized or endless body. Both destructors set stopping_ and shut the listening socket so the
 * serving thread returns before the join.
 */
#include "cli_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/ports.h"

namespace orvik::testing::cli {
namespace fs = std::filesystem;

namespace {

// A listening TCP socket on the loopback address of the family (port 0: the kernel's choice); -1 when the
// machine does not offer it.
int listen_loopback(int family, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t length;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    length = sizeof *a;
  }
  ss.ss_family = static_cast<sa_family_t>(family);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If bind or listen fails, the socket is closed so the caller only ever sees -1; if socket()
  // itself fails, fd is already -1.
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || ::listen(fd, 16) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

std::string lower(std::string s) {
  // The character is passed as unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process; a short
    // send loops for the rest, while zero or an error gives false.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---------- CliRoot ----------

void CliRoot::set_service_port(std::int64_t port) {
  write_text(root() / "runtime" / "public.toml", "service_port = " + std::to_string(port) + "\n");
}

Launch CliRoot::launch(const std::vector<std::string>& args) const {
  Launch launch;
  // An empty program_ falls back to the build-time ORVIK_CLI_PROGRAM.
  launch.argv = {program_.empty() ? std::string(ORVIK_CLI_PROGRAM) : program_.string()};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env["ORVIK_PLATFORM_DIR"] = temp_.platform_dir().string();
  // env_ is applied after the platform directory, so set_env can override ORVIK_PLATFORM_DIR.
  for (const auto& [name, value] : env_) launch.env[name] = value;
  launch.cwd = root();
  return launch;
}

Outcome CliRoot::run(const std::vector<std::string>& args) const { return run_in(root(), args); }

Outcome CliRoot::run_in(const fs::path& cwd, const std::vector<std::string>& args) const {
  Launch l = launch(args);
  l.cwd = cwd;
  return run_captured(l, {.limit = kOutputLimit, .reap_delay = reap_delay_});
}

Outcome CliRoot::run_to(const fs::path& out, const std::vector<std::string>& args) const {
  Launch l = launch(args);
  l.out = out;
  l.err = base() / "run_to.err";
  ChildProcess child(l);
  Outcome r;
  // If the child outlives kOutputLimit, the failure is recorded and the status becomes -1;
  // standard output went to `out`, so r.out is never filled.
  std::optional<int> status = child.wait(kOutputLimit);
  EXPECT_TRUE(status) << "orvik_cli still runs after " << kOutputLimit.count() << " s";
  r.status = status.value_or(-1);
  r.err = read_text(l.err);
  return r;
}

ChildProcess CliRoot::start(const std::vector<std::string>& args) const {
  Launch l = launch(args);
  l.out = base() / "started.out";
  l.err = base() / "started.err";
  return ChildProcess(l);
}

std::string CliRoot::log_text() const { return read_text(root() / "orvik_cli.log"); }

// ---------- RecordingStandIn ----------

std::string RecordingStandIn::Request::request_line() const { return head.substr(0, head.find("\r\n")); }

std::string RecordingStandIn::Request::header(const std::string& name) const {
  // "<absent>" is the sentinel until the first match; a second match returns "<twice>" at once.
  // Only leading spaces are trimmed, so "Content-Length:  12" gives "12".
  std::string found = "<absent>";
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    if (found != "<absent>") return "<twice>";
    found = line.substr(colon + 1);
    found.erase(0, found.find_first_not_of(' '));
  }
  return found;
}

RecordingStandIn::RecordingStandIn() {
  listen_fd_ = listen_loopback(AF_INET, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("stand-in cannot listen");
  // The port comes from getsockname because the socket was bound to port 0. IPv6 asks for the same
  // port, and if that fails listen6_fd_ stays -1 and only IPv4 is served.
  port_ = ntohs(a.sin_port);
  listen6_fd_ = listen_loopback(AF_INET6, port_);
  thread_ = std::thread([this] { serve(); });
}

RecordingStandIn::~RecordingStandIn() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the poll
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (listen6_fd_ >= 0) ::close(listen6_fd_);
}

void RecordingStandIn::answer(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  script_[path] = std::move(reply);
}

std::vector<RecordingStandIn::Request> RecordingStandIn::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void RecordingStandIn::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

void RecordingStandIn::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {listen6_fd_, POLLIN, 0}};
    // The timeout of -1 blocks until a connection arrives or the destructor's shutdown wakes the
    // poll; EINTR just polls again.
    if (::poll(fds, listen6_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (const pollfd& p : fds) {
      // After a stop request, a wakeup is not treated as a connection.
      if (p.fd < 0 || p.revents == 0 || stopping_) continue;
      int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that stalls must not hold the stand-in for ever.
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Each exchange runs to the end on this thread, so a second client waits in the listen
      // backlog.
      exchange(fd, p.fd == listen_fd_ ? "127.0.0.1" : "::1");
      ::close(fd);
    }
  }
}

void RecordingStandIn::exchange(int fd, const std::string& arrived_on) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  // If the peer closes before the blank line ends the head, nothing is recorded or answered.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  req.arrived_on = arrived_on;
  // head keeps the last header's "\r\n", and the body starts after the four separator bytes: "GET
  // / HTTP/1.1\r\nHost: x\r\n\r\nab" gives a head ending "Host: x\r\n" and data "ab".
  req.head = data.substr(0, head_end + 2);
  data.erase(0, head_end + 4);
  std::string length = req.header("Content-Length");
  // If the header is absent or repeated, the sentinel starts with '<' and no further body is read;
  // bytes already received past the head still become the body.
  size_t want = length.front() == '<' ? 0 : std::stoul(length);
  while (data.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  req.body = data;

  std::string line = req.request_line();
  // The path is the second word of the request line, query included: "GET /v?a=1 HTTP/1.1" gives
  // "/v?a=1", so a script key must match the query too.
  std::string path = line.substr(line.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  Reply reply;
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(req);
    // A path with no script entry gets the default Reply: status 200 and an empty body.
    if (auto it = script_.find(path); it != script_.end()) reply = it->second;
  }
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  if (!reply.content_type.empty()) answer += "Content-Type: " + reply.content_type + "\r\n";
  send_all(fd, answer + "\r\n" + reply.body);
}

// ---------- FloodingStandIn ----------

FloodingStandIn::FloodingStandIn(Flood flood) : flood_(flood), listen_fd_(listen_loopback(AF_INET, 0)) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (!listen_fd_.valid() || ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("stand-in cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FloodingStandIn::~FloodingStandIn() {
  stopping_ = true;
  ::shutdown(listen_fd_.get(), SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
}

void FloodingStandIn::serve() {
  while (!stopping_) {
    // UniqueFd closes each connection when the loop iteration ends.
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR) continue;
      return;
    }
    // The request is read up to its head's end; the client sends a small body with it, which stays unread.
    std::string head;
    char buf[4096];
    // If the client closes early, the loop breaks, but the request is still counted and the flood
    // is still attempted.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    flood(fd.get());
  }
}

void FloodingStandIn::flood(int fd) {
  // A client that stops reading is looked at once a second, so the stand-in's end never waits on it.
  timeval pause{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &pause, sizeof pause);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  if (flood_.chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (flood_.length) head += "Content-Length: " + std::to_string(*flood_.length) + "\r\n";
  if (!send_all(fd, head + "\r\n")) return;

  const std::string piece(65536, 'x');
  // With no length, left starts at SIZE_MAX and is never reduced, so the stream ends only when the
  // client leaves or a stop is requested.
  std::size_t left = flood_.length.value_or(SIZE_MAX);
  while (left > 0 && !stopping_) {
    std::string data = piece.substr(0, std::min(left, piece.size()));
    if (flood_.chunked) {
      char size[32];
      // Chunk sizes are written in hex, so a full 65536-byte piece is framed as "10000\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      data = size + data + "\r\n";
    }
    std::size_t done = 0;
    while (done < data.size() && !stopping_) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      // The one-second send timeout turns a stalled client into EAGAIN, so the loop rechecks
      // stopping_ and the destructor's join cannot hang.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return;  // the client went away
      done += static_cast<std::size_t>(n);
    }
    if (flood_.length) left -= std::min(left, piece.size());
  }
  // Only a finite chunked body gets the terminating zero chunk; a Content-Length body needs none.
  if (flood_.chunked && flood_.length) send_all(fd, "0\r\n\r\n");
}

std::uint16_t install_conf_on_free_port(const fs::path& install) { return copy_shipped_conf(install).service; }

std::unique_ptr<RepoServer> serve_update_repository(CliRoot& cli, const fs::path& dir) {
  fs::create_directories(dir);
  auto repo = std::make_unique<RepoServer>(dir);
  if (!repo->start()) {
    ADD_FAILURE() << "the repository server did not start";
    return nullptr;
  }
  cli.set_env("ORVIK_REPOSITORY_URL", repo->base_url());
  // The same RepoServer serves packages at its base URL and version answers under "version", so
  // one server stands in for both services.
  cli.set_env("ORVIK_UPDATE_SERVICE_URL", repo->base_url() + "version");
  return repo;
}

}  // namespace orvik::testing::cli
